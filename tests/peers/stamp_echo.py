"""A lean echo server for room datagrams that stamps them: each datagram goes straight back at the QUIC
layer (without the room's bookkeeping), with the monotonic clock's readings (ns) of when the UDP packet
carrying it arrived and when the echo was handed to the connection to be sent written over 16 of its last 32
bytes. The client's own two stamps around them come back as they were: the start of the round in which its
program handed the datagram over (its tick) and the moment its send call began. All are CLOCK_MONOTONIC of
the one machine, so a client splits each round trip into its send path, the server's time and its receive
path, and measures it from its tick as well.

Subprocess use (prints "port N" once listening; serves until its standard input closes)::

    python tests/peers/stamp_echo.py --cert C --key K
"""
import argparse
import asyncio
import os
import struct
import sys
import time

from aioquic.asyncio import QuicConnectionProtocol
from aioquic.quic.events import DatagramFrameReceived

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from peers.media_server import MediaServer  # noqa: E402

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
STAMP = struct.Struct("<QQQQ")  # the client's tick, the server's arrival, its echo, the client's send
SERVER_STAMPS = struct.Struct("<QQ")
SERVER_AT = STAMP.size - 8  # the server's stamps end this far from the datagram's end


def stamped(datagram, tick_ns):
    """The datagram with the client's stamps at its end (the header and the length kept): its round's tick
    and the start of this send call."""
    return datagram[:-STAMP.size] + STAMP.pack(tick_ns, 0, 0, time.monotonic_ns())


def spans(datagram, received_ns):
    """(round trip, send path, server, receive path, round trip from the tick, tick to arrival, tick,
    arrival) of an echo read at received_ns, in ns."""
    tick, arrived, echoed, sent = STAMP.unpack(datagram[-STAMP.size:])
    return (received_ns - sent, arrived - sent, echoed - arrived, received_ns - echoed, received_ns - tick,
            arrived - tick, tick, arrived)


class StampEcho(MediaServer):
    def __init__(self):
        super().__init__(after_hello=[JOINED])

    def protocol_factory(self):
        base = super().protocol_factory()

        class Protocol(base):
            arrived = 0

            def datagram_received(self, data, addr):
                self.arrived = time.monotonic_ns()
                QuicConnectionProtocol.datagram_received(self, data, addr)

            def quic_event_received(self, event):
                if isinstance(event, DatagramFrameReceived) and len(event.data) > STAMP.size:
                    # The whole frame back (its session prefix too), the two stamps in place; aioquic sends it
                    # once this packet's events are handled.
                    data = event.data
                    self._quic.send_datagram_frame(data[:-SERVER_AT] + SERVER_STAMPS.pack(self.arrived,
                                                                                          time.monotonic_ns())
                                                   + data[-8:])
                    return
                super().quic_event_received(event)

        return Protocol


async def serve(cert, key):
    server = await StampEcho().start(cert, key)
    print(f"port {server.port}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    asyncio.run(serve(args.cert, args.key))
