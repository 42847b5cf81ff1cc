"""A WebTransport media server on aioquic for the room and session tests.

It accepts the extended CONNECT of a session, reads ``BidiHello::Room`` on the room stream and answers
``Ok`` or ``Rejected``, records and can send room messages, datagrams (with the session prefix) and reliable
socket streams, and misbehaves on demand.

Python use::

    server = await MediaServer(answer=lambda hello: ok()).start(cert_path, key_path)
    ... server.url ...                       # "https://127.0.0.1:<port>"
    session = await server.wait_session()    # the first session whose room hello arrived
    session.send_message({"Joined": {...}}); session.send_datagram(b"...")
    await server.wait_for(lambda: session.messages)

Subprocess use (prints "port N" once listening)::

    python tests/peers/media_server.py (--cert C --key K | --pki DIR) [--port N] [--reject MESSAGE] [--joined]
                                       [--echo | --relay] [--send-times]

(--joined sends ``Joined`` as peer 3 of room "r", customer "c", after the answer to the hello. --pki keeps a
test authority in DIR, ``ca.pem`` for the clients' SSL_CERT_FILE and its key ``ca.key``, made there when DIR
holds none, and serves with a pair it signs: a restarted server is trusted by the clients that trusted it.
--send-times keeps the time each UDP datagram left, and on SIGUSR1 prints the line "sends T1 T2 ..."
(CLOCK_MONOTONIC nanoseconds of the datagrams sent since the last such line), so that a client on the same
machine can tell how its packets came: a burst, or one at a time.)

Relay mode (``MediaServer(relay=True)``, ``--relay``): every session whose hello arrived is a peer of one
room "r" of customer "c". Each gets its own peer id (1, 2, ...) in ``Joined``, a ``PeerJoined`` for every
peer already there (the others get one for it), and ``PeerLeft`` for a peer whose connection or room
stream ends. A ``SendMessage`` reaches the peers it names (all others when it names none) as
``MessageReceived``; a ``ChangeSelf`` with user data reaches the others as ``PeerChanged``; a voice datagram
goes unchanged to every other peer (its header already names the sender: the client writes its own id
there). Socket messages go to the one peer their address names, with that address naming the sender instead
(flag and port unchanged): a reliable socket stream as a stream of the server's own to that peer, whose
hello says so and after which the messages pass unchanged; a socket datagram as a datagram. A datagram too
large for the receiver's packets is dropped and counted (``unforwarded_datagrams``), never queued.
"""
import argparse
import asyncio
import os
import signal
import sys
import time

import msgpack
from aioquic.asyncio import QuicConnectionProtocol, serve
from aioquic.buffer import encode_uint_var, size_uint_var
from aioquic.h3.connection import H3Connection, Setting
from aioquic.h3.events import DatagramReceived, HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import (
    ConnectionTerminated,
    ProtocolNegotiated,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)


def ok():
    return {"Ok": {}}


def rejected(message):
    return {"Rejected": {"message": message}}


def _peer_bits(peer_id):
    """A peer id placed in the bits of a socket address (flag and port bits clear)."""
    return (((peer_id & 0xF) << 1) | (((peer_id >> 4) & 0xF) << 8) | (((peer_id >> 8) & 0xFF) << 24)
            | (((peer_id >> 16) & 0xFFFF) << 37))


def address_peer(address):
    """The peer id a socket address names."""
    return (((address >> 21) & 0xFFFF0000) | ((address >> 16) & 0xFF00) | ((address >> 4) & 0xF0)
            | ((address >> 1) & 0x0F))


def address_with_peer(address, peer_id):
    """The same socket address (flag, port) naming another peer."""
    return (address & ((1 << 53) - 1) & ~_peer_bits(0xFFFFFFFF)) | _peer_bits(peer_id)


def socket_hello_fields(hello):
    """(address, priority, label) of a ``UniHello::Socket`` value, in map or array form; None for anything else."""
    if not isinstance(hello, dict) or len(hello) != 1:
        return None
    body = hello.get("Socket", hello.get(0))
    if isinstance(body, dict):
        fields = tuple(body.get(name, body.get(index)) for index, name in enumerate(("address", "priority", "label")))
    elif isinstance(body, (list, tuple)) and len(body) == 3:
        fields = tuple(body)
    else:
        return None
    if not all(isinstance(f, int) and not isinstance(f, bool) for f in fields) or fields[0] < 0:
        return None
    return fields


class _H3(H3Connection):
    """H3Connection whose SETTINGS and control stream can be replaced for misbehaviour tests."""

    settings_override = None  # dict of setting -> value (None value: leave the setting out)
    raw_control_stream = None  # bytes sent instead of our control stream (type byte included)

    def _get_local_settings(self):
        settings = super()._get_local_settings()
        for key, value in (self.settings_override or {}).items():
            if value is None:
                settings.pop(key, None)
            else:
                settings[key] = value
        return settings

    def _init_connection(self):
        if self.raw_control_stream is None:
            return super()._init_connection()
        stream_id = self._quic.get_next_available_stream_id(is_unidirectional=True)
        self._local_control_stream_id = stream_id
        self._sent_settings = self._get_local_settings()
        self._quic.send_stream_data(stream_id, self.raw_control_stream)
        self._local_encoder_stream_id = self._create_uni_stream(2)
        self._local_decoder_stream_id = self._create_uni_stream(3)


class SocketStream:
    """A reliable socket stream the client opened: its hello, then the messages."""

    def __init__(self, stream_id):
        self.stream_id = stream_id
        self.raw = bytearray()
        self.ended = False

    def parse(self):
        """(hello, [messages], leftover) from the bytes so far."""
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(bytes(self.raw))
        try:
            hello = unpacker.unpack()
        except msgpack.OutOfData:
            return None, [], bytes(self.raw)
        offset = unpacker.tell()
        data = bytes(self.raw)
        messages = []
        while offset < len(data):
            u = msgpack.Unpacker()
            u.feed(data[offset:])
            try:
                n = u.unpack()
            except msgpack.OutOfData:
                break
            start = offset + u.tell()
            if len(data) < start + n:
                break
            messages.append(data[start:start + n])
            offset = start + n
        return hello, messages, data[offset:]


class ServerSession:
    """One QUIC connection of the server and the WebTransport session on it."""

    def __init__(self, server, protocol):
        self.server = server
        self.protocol = protocol
        self.h3 = None
        self.session_stream = None  # stream id of the CONNECT request
        self.request_headers = None
        self.room_stream = None
        self.hello = None  # the decoded BidiHello
        self.messages = []  # decoded values the client sent after its hello
        self.datagrams = []  # payloads after the session prefix
        self.raw_datagrams = []
        self.sockets = {}  # stream id -> SocketStream
        self.resets = []  # (stream id, code) of streams the client reset
        self.stops = []  # (stream id, code) of streams the client stopped
        self.terminated = None  # (error code, reason) once the connection ended
        self.bidi_replies = {}  # stream id -> bytes the client sent on a bidi stream we opened
        self.raw_streams = {}  # client-opened stream id -> every byte received on it (headers included)
        self.ended_streams = set()  # client-opened streams whose end arrived
        self.at_termination = None  # what had arrived when the connection ended (see _count_arrivals)
        self.peer_id = None  # relay mode: this session's peer id, once its hello arrived
        self.user_data = b""  # relay mode: the user data it announced (hello, then ChangeSelf)
        # relay mode: socket stream id -> the bytes before its hello is complete, then (peer session, the
        # stream towards it), or None for a stream that goes nowhere
        self.relayed = {}
        self._room_unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)

    @property
    def session_id(self):
        return self.session_stream // 4

    def _transmit(self):
        self.protocol.transmit()

    # ---- sending -------------------------------------------------------------------------------------
    def send_message(self, value, raw=False):
        """One room message (a value packed with msgpack, or raw bytes)."""
        data = value if raw else msgpack.packb(value)
        self.protocol._quic.send_stream_data(self.room_stream, data)
        self._transmit()

    def send_datagram(self, payload, session_id=None):
        sid = self.session_id if session_id is None else session_id
        self.protocol._quic.send_datagram_frame(encode_uint_var(sid) + payload)
        self._transmit()

    def datagram_fits(self, payload):
        """Whether a packet of this connection carries the payload behind our session prefix. aioquic keeps a
        DATAGRAM frame too large for its packets (1200 bytes) at the head of its queue for good, and every
        datagram after it waits behind it: a forwarded one is checked first."""
        quic = self.protocol._quic
        data = len(encode_uint_var(self.session_id)) + len(payload)
        space = quic._max_datagram_size - (3 + len(quic._peer_cid.cid)) - 16  # a short header, the AEAD tag
        return 1 + size_uint_var(data) + data <= space

    def forward_datagram(self, payload):
        """A datagram of another peer, when it fits (else dropped, and counted in the server's
        ``unforwarded_datagrams``)."""
        if not self.datagram_fits(payload):
            self.server.unforwarded_datagrams += 1
            return
        self.send_datagram(payload)

    def open_socket(self, hello, messages=(), end=True, session_id=None):
        """A reliable socket stream towards the client: 0x54, session id, hello, length-prefixed messages."""
        quic = self.protocol._quic
        stream_id = quic.get_next_available_stream_id(is_unidirectional=True)
        sid = self.session_id if session_id is None else session_id
        data = encode_uint_var(0x54) + encode_uint_var(sid)
        data += hello if isinstance(hello, bytes) else msgpack.packb({"Socket": hello})
        for m in messages:
            data += msgpack.packb(len(m)) + m
        quic.send_stream_data(stream_id, data, end)
        self._transmit()
        return stream_id

    def send_raw_uni(self, data, end=False):
        quic = self.protocol._quic
        stream_id = quic.get_next_available_stream_id(is_unidirectional=True)
        quic.send_stream_data(stream_id, data, end)
        self._transmit()
        return stream_id

    def send_raw_bidi(self, data, end=False):
        quic = self.protocol._quic
        stream_id = quic.get_next_available_stream_id()
        self.bidi_replies[stream_id] = bytearray()
        quic.send_stream_data(stream_id, data, end)
        self._transmit()
        return stream_id

    def stop_stream(self, stream_id, code=0):
        """Asks the client to stop sending on one of its streams (STOP_SENDING)."""
        self.protocol._quic.stop_stream(stream_id, code)
        self._transmit()

    def send_on_session_stream(self, data, end=False):
        self.protocol._quic.send_stream_data(self.session_stream, data, end)
        self._transmit()

    def reset_session_stream(self, code=0):
        self.protocol._quic.reset_stream(self.session_stream, code)
        self._transmit()

    def send_control(self, data):
        """Raw bytes on our control stream, after the SETTINGS frame (GOAWAY, extension frames...)."""
        self.protocol._quic.send_stream_data(self.h3._local_control_stream_id, data)
        self._transmit()

    def close(self, code=0, reason=""):
        self.protocol._quic.close(error_code=code, reason_phrase=reason)
        self._transmit()

    # ---- receiving -----------------------------------------------------------------------------------
    def _count_arrivals(self):
        """What the client's streams had delivered: room calls, whether the room stream had ended, and per
        socket stream its message count and whether it had ended."""
        sockets = {sid: (len(s.parse()[1]), s.ended) for sid, s in self.sockets.items()}
        return {"calls": len(self.messages), "room_ended": self.room_stream in self.ended_streams, "sockets": sockets}

    def _on_room_data(self, data, ended):
        self._room_unpacker.feed(data)
        for value in self._room_unpacker:
            if self.hello is None:
                self.hello = value
                answer = self.server.answer(value) if self.server.answer else ok()
                if answer == "close":
                    self.protocol._quic.send_stream_data(self.room_stream, b"", True)
                elif answer == "silent":
                    pass
                elif isinstance(answer, bytes):
                    self.protocol._quic.send_stream_data(self.room_stream, answer)
                else:
                    self.protocol._quic.send_stream_data(self.room_stream, msgpack.packb(answer))
                for extra in self.server.after_hello:
                    self.protocol._quic.send_stream_data(self.room_stream, msgpack.packb(extra))
                if self.server.relay and isinstance(answer, dict) and "Ok" in answer:
                    self.server._relay_join(self)
            else:
                self.messages.append(value)
                if self.server.echo:
                    self.send_message(value)
                if self.server.relay:
                    self.server._relay_call(self, value)
        if ended and self.server.relay:
            self.server._relay_leave(self)
        self._transmit()

    def _on_connect(self, event):
        self.session_stream = event.stream_id
        self.request_headers = event.headers
        mode = self.server.connect_mode
        quic = self.protocol._quic
        if self.server.connect_prelude:
            quic.send_stream_data(event.stream_id, self.server.connect_prelude)
        if mode == "reply":
            status = self.server.connect_status
            headers = [] if status is None else [(b":status", status)]
            self.h3.send_headers(event.stream_id, headers + [(b"sec-webtransport-http3-draft", b"draft02")])
        elif mode == "finish":
            quic.send_stream_data(event.stream_id, b"", True)
        elif mode == "data_frame":
            quic.send_stream_data(event.stream_id, b"\x00\x02hi")
        elif mode == "raw":
            quic.send_stream_data(event.stream_id, self.server.connect_raw)
        # "silent": no answer at all
        self._transmit()

    def handle(self, event):
        if isinstance(event, StopSendingReceived):
            self.stops.append((event.stream_id, event.error_code))
        elif isinstance(event, StreamReset):
            self.resets.append((event.stream_id, event.error_code))
            if self.server.relay:
                self.server._relay_socket_reset(self, event.stream_id, event.error_code)
        elif isinstance(event, ConnectionTerminated):
            self.terminated = (event.error_code, event.reason_phrase)
            self.at_termination = self._count_arrivals()
            if self.server.relay:
                self.server._relay_leave(self)
        if isinstance(event, StreamDataReceived) and not event.stream_id & 1:
            self.raw_streams.setdefault(event.stream_id, bytearray()).extend(event.data)
            if event.end_stream:
                self.ended_streams.add(event.stream_id)
        if isinstance(event, StreamDataReceived) and event.stream_id in self.bidi_replies:
            self.bidi_replies[event.stream_id] += event.data
            self.server._changed()
            return
        if self.h3 is None:
            self.server._changed()
            return
        for h3_event in self.h3.handle_event(event):
            if isinstance(h3_event, HeadersReceived) and self.session_stream is None:
                self._on_connect(h3_event)
            elif isinstance(h3_event, WebTransportStreamDataReceived):
                if h3_event.stream_id & 2 and self.server.relay:
                    self.server._relay_socket_data(self, h3_event.stream_id, h3_event.data, h3_event.stream_ended)
                elif h3_event.stream_id & 2:
                    s = self.sockets.setdefault(h3_event.stream_id, SocketStream(h3_event.stream_id))
                    s.raw += h3_event.data
                    s.ended = s.ended or h3_event.stream_ended
                else:
                    if self.room_stream is None:
                        self.room_stream = h3_event.stream_id
                    if h3_event.stream_id == self.room_stream:
                        self._on_room_data(h3_event.data, h3_event.stream_ended)
            elif isinstance(h3_event, DatagramReceived):
                self.datagrams.append(h3_event.data)
                if self.server.echo:
                    self.send_datagram(h3_event.data)
                if self.server.relay:
                    self.server._relay_datagram(self, h3_event.data)
        self.server._changed()


class MediaServer:
    def __init__(self, *, answer=None, after_hello=(), echo=False, relay=False, connect_mode="reply",
                 connect_status=b"200", connect_raw=b"", connect_prelude=b"", settings_override=None,
                 raw_control_stream=None):
        """answer(hello) gives the reply to the room hello: a value to pack (ok(), rejected(msg)), raw bytes,
        "close" (finish the room stream) or "silent". relay: the sessions form one room (module doc).
        connect_mode: "reply" (status connect_status, None for no status), "finish", "silent", "data_frame"
        or "raw" (connect_raw bytes). connect_prelude: raw bytes sent on the request stream before that
        answer (interim responses, unknown frames)."""
        self.answer = answer
        self.after_hello = list(after_hello)
        self.echo = echo
        self.relay = relay
        self.unforwarded_datagrams = 0  # relay mode: datagrams too large for the receiver's packets
        self._next_peer_id = 1
        self.connect_mode = connect_mode
        self.connect_status = connect_status
        self.connect_raw = connect_raw
        self.connect_prelude = connect_prelude
        self.settings_override = settings_override
        self.raw_control_stream = raw_control_stream
        self.sessions = []
        self.server = None
        self.port = None
        self._cond = None

    @property
    def url(self):
        return f"https://127.0.0.1:{self.port}"

    def _changed(self):
        cond = self._cond

        async def notify():
            async with cond:
                cond.notify_all()

        asyncio.ensure_future(notify())

    async def wait_for(self, predicate, timeout=10.0):
        async def loop():
            async with self._cond:
                while not predicate():
                    await self._cond.wait()
                return predicate()

        return await asyncio.wait_for(loop(), timeout)

    # ---- relay mode ------------------------------------------------------------------------------------
    def _peers(self, but=None):
        """The sessions in the relayed room (hello answered, not left), but one."""
        return [s for s in self.sessions if s.peer_id is not None and s is not but]

    def _relay_join(self, session):
        session.peer_id = self._next_peer_id
        self._next_peer_id += 1
        hello = session.hello.get("Room", {}) if isinstance(session.hello, dict) else {}
        session.user_data = hello.get("user_data", b"")
        session.send_message({"Joined": {"own_peer_id": session.peer_id, "room_id": "r", "customer": "c"}})
        for other in self._peers(but=session):
            session.send_message({"PeerJoined": {"peer_id": other.peer_id, "user_data": other.user_data}})
            other.send_message({"PeerJoined": {"peer_id": session.peer_id, "user_data": session.user_data}})

    def _relay_call(self, session, value):
        if session.peer_id is None or not isinstance(value, dict):
            return
        if isinstance(value.get("SendMessage"), dict):
            call = value["SendMessage"]
            named = set(call.get("peer_ids") or ())
            event = {"MessageReceived": {"sender_peer_id": session.peer_id, "message": call.get("message")}}
            for other in self._peers(but=session):
                if not named or other.peer_id in named:
                    other.send_message(event)
        elif isinstance(value.get("ChangeSelf"), dict) and "user_data" in value["ChangeSelf"]:
            session.user_data = value["ChangeSelf"]["user_data"]
            for other in self._peers(but=session):
                other.send_message({"PeerChanged": {"peer_id": session.peer_id, "user_data": session.user_data}})

    def _peer(self, peer_id, but):
        return next((s for s in self._peers(but=but) if s.peer_id == peer_id and s.terminated is None), None)

    def _relay_datagram(self, session, payload):
        if session.peer_id is None:
            return
        if payload[:1] == b"\x02":  # a socket datagram: tag, address, priority, label, payload
            unpacker = msgpack.Unpacker()
            unpacker.feed(payload[1:])
            try:
                address = unpacker.unpack()
            except Exception:
                return
            if not isinstance(address, int) or isinstance(address, bool) or address < 0:
                return
            target = self._peer(address_peer(address), but=session)
            if target is not None:
                rest = payload[1 + unpacker.tell():]
                target.forward_datagram(b"\x02" + msgpack.packb(address_with_peer(address, session.peer_id)) + rest)
            return
        for other in self._peers(but=session):
            other.forward_datagram(payload)

    def _relay_socket_data(self, session, stream_id, data, ended):
        route = session.relayed.setdefault(stream_id, bytearray())
        if isinstance(route, bytearray):  # the hello is not complete yet
            route += data
            unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
            unpacker.feed(bytes(route))
            try:
                fields = socket_hello_fields(unpacker.unpack())
            except msgpack.OutOfData:
                return
            except Exception:
                fields = None
            target = None
            if fields is not None and session.peer_id is not None:
                target = self._peer(address_peer(fields[0]), but=session)
            if target is None:
                session.relayed[stream_id] = None
                return
            address, priority, label = fields
            hello = {"address": address_with_peer(address, session.peer_id), "priority": priority, "label": label}
            data = bytes(route[unpacker.tell():])
            route = session.relayed[stream_id] = (target, target.open_socket(hello, end=False))
        if route is None:
            return
        target, out = route
        if ended:
            session.relayed[stream_id] = None
        if target.terminated is None:
            target.protocol._quic.send_stream_data(out, data, ended)
            target._transmit()

    def _relay_socket_reset(self, session, stream_id, code):
        """A socket stream the sender reset, or left unfinished by leaving: its receiver's stream is reset."""
        route = session.relayed.pop(stream_id, None)
        if isinstance(route, tuple) and route[0].terminated is None:
            route[0].protocol._quic.reset_stream(route[1], code)
            route[0]._transmit()

    def _relay_leave(self, session):
        if session.peer_id is None:
            return
        peer_id, session.peer_id = session.peer_id, None
        for stream_id in list(session.relayed):
            self._relay_socket_reset(session, stream_id, 0)
        for other in self._peers():
            if other.terminated is None:
                other.send_message({"PeerLeft": {"peer_id": peer_id}})

    async def wait_session(self, index=0, timeout=10.0):
        await self.wait_for(lambda: len(self.sessions) > index and self.sessions[index].hello is not None, timeout)
        return self.sessions[index]

    def protocol_factory(self):
        server = self

        class Protocol(QuicConnectionProtocol):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.session = ServerSession(server, self)
                server.sessions.append(self.session)

            def quic_event_received(self, event):
                if isinstance(event, ProtocolNegotiated):
                    # H3Connection sends its control stream from its constructor, so the overrides are
                    # class attributes of a subclass made for this server.
                    h3_class = type("ServerH3", (_H3,), {"settings_override": server.settings_override,
                                                          "raw_control_stream": server.raw_control_stream})
                    self.session.h3 = h3_class(self._quic, enable_webtransport=True)
                    return
                self.session.handle(event)

        return Protocol

    async def start(self, cert_path, key_path, *, host="127.0.0.1", port=0, idle_timeout=60.0):
        self._cond = asyncio.Condition()
        config = QuicConfiguration(
            is_client=False, alpn_protocols=["h3"], max_datagram_frame_size=65536, idle_timeout=idle_timeout
        )
        config.load_cert_chain(cert_path, key_path)
        self.server = await serve(host, port, configuration=config, create_protocol=self.protocol_factory())
        self.port = self.server._transport.get_extra_info("sockname")[1]
        return self

    def keep_send_times(self):
        """From now on, the monotonic time (ns) each UDP datagram is handed to the kernel goes to
        `send_times`."""
        transport = self.server._transport
        sendto = transport.sendto
        self.send_times = []

        def timed_sendto(data, addr=None):
            sendto(data, addr)
            self.send_times.append(time.monotonic_ns())

        transport.sendto = timed_sendto  # every connection of the server sends through this one transport

    def close(self):
        if self.server is not None:
            self.server.close()


def burst_payload(index, size):
    """The bytes of message `index` of a --burst: a pattern that differs from message to message."""
    pattern = bytes((index * 7 + j) % 256 for j in range(251))
    return (pattern * (size // len(pattern) + 1))[:size]


def burst_value(shape, n):
    """The packed message of a --burst of a given shape: n nils in an array ("nils"), n empty arrays in an
    array ("arrays"), a map of n distinct integer keys ("map"), a map of n entries of one key ("repeated"), or
    a str of n bytes ("text")."""
    if shape == "nils":
        return b"\xdd" + n.to_bytes(4, "big") + b"\xc0" * n
    if shape == "arrays":
        return b"\xdd" + n.to_bytes(4, "big") + b"\x90" * n
    if shape == "map":
        return msgpack.packb(dict.fromkeys(range(1 << 16, (1 << 16) + n), 0))
    if shape == "repeated":
        return b"\xdf" + n.to_bytes(4, "big") + b"\x00\x00" * n
    if shape == "text":
        return b"\xdb" + n.to_bytes(4, "big") + b"t" * n
    raise ValueError(shape)


async def _main():
    parser = argparse.ArgumentParser(
        description="A local media server for rooms (QUIC, HTTP/3, WebTransport on aioquic). It prints "
        "'port N' once it listens (and with --pki 'trust PATH'). Without --echo or --relay it answers each "
        "room hello and records what arrives, but sends nothing else.")
    parser.add_argument("--cert", help="the server's certificate (PEM)")
    parser.add_argument("--key", help="the certificate's private key (PEM)")
    parser.add_argument("--pki", metavar="DIR", help="in place of --cert and --key: keep a test authority in "
                        "DIR (ca.pem, which the clients trust through SSL_CERT_FILE, and ca.key; made when DIR "
                        "holds none, so a restarted server stays trusted) and serve with a pair it signs for "
                        "localhost and 127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="UDP port to listen on (default: any free port)")
    parser.add_argument("--reject", metavar="MESSAGE", help="refuse every room hello with this message")
    parser.add_argument("--joined", action="store_true", help="after the answer to each hello, send Joined as "
                        "peer 3 of room 'r', customer 'c' (not with --relay, which sends its own)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--echo", action="store_true", help="send each client's room calls and datagrams back "
                      "to that client, unchanged")
    mode.add_argument("--relay", action="store_true", help="one room 'r' of customer 'c' for every client: "
                      "peer ids 1, 2, ... in Joined, PeerJoined/PeerLeft for the others, SendMessage as "
                      "MessageReceived, ChangeSelf as PeerChanged, voice and position datagrams to every "
                      "other client, reliable and unreliable socket messages to the peer they name")
    parser.add_argument("--burst", help="COUNT:SIZE[:SHAPE[:FORM]]: once the first session joined, that many "
                        "MessageReceived events whose message is one MessagePack binary value of SIZE bytes "
                        "(burst_payload), or a value of SIZE elements of a shape of burst_value; with FORM "
                        "'event' that value as the member 'value' of a 'Payload' event instead, with 'bare' "
                        "the value alone (no event)")
    parser.add_argument("--burst-sessions", type=int, default=1, help="send the burst to each of the first "
                        "that many sessions, once all of them are there")
    parser.add_argument("--send-times", action="store_true", help="on SIGUSR1, print 'sends T1 T2 ...': the "
                        "CLOCK_MONOTONIC times (ns) of the UDP datagrams sent since the last such line")
    args = parser.parse_args()
    if args.pki:
        from peers.certs import CertAuthority, write_pair
        os.makedirs(args.pki, exist_ok=True)
        authority = CertAuthority.kept_in(args.pki)
        ca_path = os.path.join(args.pki, "ca.pem")
        args.cert, args.key = write_pair(args.pki, "media", *authority.issue(["localhost", "127.0.0.1"]))
    elif not (args.cert and args.key):
        parser.error("give --cert and --key, or --pki")
    answer = (lambda hello: rejected(args.reject)) if args.reject else None
    after_hello = [{"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}] if args.joined else []
    server = await MediaServer(answer=answer, after_hello=after_hello, echo=args.echo, relay=args.relay).start(
        args.cert, args.key, port=args.port)
    if args.send_times:
        server.keep_send_times()

        def print_send_times():
            times, server.send_times = server.send_times, []
            print("sends", *times, flush=True)

        asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, print_send_times)
    print(f"port {server.port}", flush=True)
    if args.pki:
        print(f"trust {ca_path}", flush=True)
    if args.burst:
        count, size, *shape = args.burst.split(":")
        count, size = int(count), int(size)
        form = shape[1] if len(shape) > 1 else "message"
        sessions = [await server.wait_session(i, timeout=60) for i in range(args.burst_sessions)]
        for i in range(count):
            message = burst_value(shape[0], size) if shape else msgpack.packb(burst_payload(i, size))
            for session in sessions:
                if form == "event":
                    session.send_message(b"\x81\xa7Payload\x81\xa5value" + message, raw=True)
                elif form == "bare":
                    session.send_message(message, raw=True)
                else:
                    session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": message}})
            await asyncio.sleep(0)
    await asyncio.Event().wait()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # tests/: peers.certs
    asyncio.run(_main())
