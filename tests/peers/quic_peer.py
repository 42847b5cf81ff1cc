"""An aioquic server on loopback that echoes what our transport sends and records how connections end."""
import asyncio

from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, DatagramFrameReceived, StreamDataReceived


class EchoPeer:
    """Echoes bidirectional stream data on the same stream, unidirectional data on a new stream of its
    own, and datagrams as datagrams. Records every termination as (error_code, reason)."""

    def __init__(self, mode="echo"):
        self.mode = mode  # "echo", or "sink": record datagrams without answering
        self.datagram_count = 0
        self.terminations = []
        self.datagrams = []
        self.streams = {}
        self.connections = []
        self.terminated = asyncio.Event()
        self.server = None
        self.port = None

    def protocol_factory(self):
        peer = self

        class Protocol(QuicConnectionProtocol):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self._uni_replies = {}
                peer.connections.append(self)

            def quic_event_received(self, event):
                quic = self._quic
                if isinstance(event, StreamDataReceived) and event.data.startswith(b"blast "):
                    # "blast COUNT SIZE": send that many datagrams to the client.
                    _, count, size = event.data.split()
                    payload = b"\x5a" * int(size)
                    for i in range(int(count)):
                        quic.send_datagram_frame(payload)
                        if i % 32 == 31:
                            self.transmit()
                    self.transmit()
                elif isinstance(event, StreamDataReceived):
                    peer.streams.setdefault(event.stream_id, bytearray()).extend(event.data)
                    if event.stream_id & 2:  # unidirectional from the client: answer on a stream of ours
                        reply = self._uni_replies.get(event.stream_id)
                        if reply is None:
                            reply = quic.get_next_available_stream_id(is_unidirectional=True)
                            self._uni_replies[event.stream_id] = reply
                        quic.send_stream_data(reply, event.data, event.end_stream)
                    else:
                        quic.send_stream_data(event.stream_id, event.data, event.end_stream)
                    self.transmit()
                elif isinstance(event, DatagramFrameReceived):
                    peer.datagram_count += 1
                    peer.datagrams.append(event.data)
                    if peer.mode == "sink":
                        return
                    quic.send_datagram_frame(event.data)
                    self.transmit()
                elif isinstance(event, ConnectionTerminated):
                    peer.terminations.append((event.error_code, event.reason_phrase))
                    peer.terminated.set()

        return Protocol

    async def start(self, cert_path, key_path, *, host="127.0.0.1", idle_timeout=60.0):
        config = QuicConfiguration(
            is_client=False, alpn_protocols=["h3"], max_datagram_frame_size=65536, idle_timeout=idle_timeout
        )
        config.load_cert_chain(cert_path, key_path)
        self.server = await serve(host, 0, configuration=config, create_protocol=self.protocol_factory())
        self.port = self.server._transport.get_extra_info("sockname")[1]
        return self

    def close(self):
        if self.server is not None:
            self.server.close()
