"""The reference client of the room benchmarks: an aioquic HTTP/3 WebTransport client that opens a room on a
media server. Every received value (the CONNECT reply's headers, a datagram, a MessagePack value of the
room stream) lands in one queue, read with wait().
"""
import asyncio
import contextlib

import msgpack
from aioquic.asyncio import QuicConnectionProtocol, connect
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import DatagramReceived, HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import StreamDataReceived


class Client(QuicConnectionProtocol):
    room = None
    session = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.queue = asyncio.Queue()
        self.unpacker = msgpack.Unpacker()

    def _values(self, data):
        self.unpacker.feed(data)
        for value in self.unpacker:
            self.queue.put_nowait(value)

    def quic_event_received(self, event):
        if isinstance(event, StreamDataReceived) and event.stream_id == self.room:
            # Our own WebTransport stream: its bytes are the room's MessagePack values.
            self._values(event.data)
            return
        for e in self.h3.handle_event(event):
            if isinstance(e, HeadersReceived):
                self.queue.put_nowait(e.headers)
            elif isinstance(e, DatagramReceived):
                self.queue.put_nowait(e.data)
            elif isinstance(e, WebTransportStreamDataReceived):
                self._values(e.data)

    async def wait(self):
        return await asyncio.wait_for(self.queue.get(), 10)

    def send(self, value):
        """One MessagePack value on the room stream."""
        self._quic.send_stream_data(self.room, msgpack.packb(value))
        self.transmit()

    def send_datagram(self, data):
        self.h3.send_datagram(self.session, data)
        self.transmit()


@contextlib.asynccontextmanager
async def room_client(port, ca, token="bench"):
    """A connected client whose WebTransport session is open and whose room hello is sent (the server's
    answer is left in the queue)."""
    config = QuicConfiguration(is_client=True, alpn_protocols=["h3"], max_datagram_frame_size=65536)
    config.load_verify_locations(ca)
    async with connect("127.0.0.1", port, configuration=config, create_protocol=Client) as client:
        client.session = client._quic.get_next_available_stream_id()
        client.h3.send_headers(client.session, [
            (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
            (b":path", b"/?api-version=v2"), (b":protocol", b"webtransport"), (b"origin", b"null")])
        client.transmit()
        await client.wait()
        client.room = client.h3.create_webtransport_stream(client.session)
        client.send({"Room": {"token": token}})
        yield client


async def joined_clients(stack, port, ca, n):
    """n clients entered into the AsyncExitStack, each past the server's Joined value."""
    clients = [await stack.enter_async_context(room_client(port, ca)) for _ in range(n)]
    for client in clients:
        while True:
            value = await client.wait()
            if isinstance(value, dict) and "Joined" in value:
                break
    return clients
