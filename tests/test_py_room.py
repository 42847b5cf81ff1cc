"""The Python room classes without a media server: pool lifecycle, join_room arguments, the join record a
room keeps, sockets and streams of a room that never connects."""
import asyncio
import gc
import json
import os
import platform
import socket
import threading
import time

import pytest

import jorv_voice as jv

CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "aud": "sfu"}


@pytest.fixture(scope="module")
def token():
    """A token whose media server never answers: a loopback UDP port that takes the packets and says nothing
    (a closed port would refuse them at once), so the room stays in its connect phase as long as a test needs."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        claims = dict(CLAIMS, adr=f"127.0.0.1:{silent.getsockname()[1]}")
        yield jv.JorvTokenGenerator.generate().sign(json.dumps(claims))


@pytest.fixture
def pool():
    p = jv.JorvConnectionPool()
    yield p
    p.shutdown()


async def collect(stream):
    return [item async for item in stream]


def arch():
    return {"arm64": "aarch64", "amd64": "x86_64"}.get(platform.machine().lower(), platform.machine().lower())


async def test_pool_context_and_shutdown(token):
    async with jv.JorvConnectionPool() as pool:
        assert isinstance(pool, jv.JorvConnectionPool)
        room = pool.join_room("gw.example", token)
        assert isinstance(room, jv.JorvRoom)
    with pytest.raises(jv.JorvError) as e:
        pool.join_room("gw.example", token)
    assert e.value.args == ("connection pool has been shut down",)
    assert pool.shutdown() is None  # a second shutdown does nothing

    with pytest.raises(KeyError):
        async with jv.JorvConnectionPool() as other:
            raise KeyError("body")
    with pytest.raises(jv.JorvError):
        other.join_room("gw.example", token)

    third = jv.JorvConnectionPool()
    assert await third.__aexit__(None, None, None) is False
    with pytest.raises(jv.JorvError, match="shut down"):
        third.join_room("gw.example", token)


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError):
        jv.JorvConnectionPool().__aenter__()


@pytest.mark.parametrize(
    "gateway, expected",
    [
        ("gw.example", "https://gw.example/"),
        ("GW.Example:8443/rpc", "https://gw.example:8443/rpc"),
        ("https://gw.example:443", "https://gw.example/"),
        ("wss://gw.example/x", "wss://gw.example/x"),
        ("http://10.0.0.1:80/", "http://10.0.0.1/"),
        ("[::1]:4433", "https://[::1]:4433/"),
    ],
)
def test_gateway_normalised(pool, token, gateway, expected):
    assert pool.join_room(gateway, token).dump()["gateway"] == expected


@pytest.mark.parametrize(
    "gateway, reason",
    [
        ("", "empty host"),
        ("gw.example:99999", "invalid port number"),
        ("gw.example:12ab", "invalid port number"),
        ("gw example", "invalid domain character"),
        ("://gw.example", "relative URL without a base"),
        ("1http://gw.example", "relative URL without a base"),
        ("[::1", "invalid IPv6 address"),
        ("[1:2:3]", "invalid IPv6 address"),
        ("300.1.1.1", "invalid IPv4 address"),
    ],
)
def test_gateway_refused(pool, token, gateway, reason):
    with pytest.raises(jv.JorvError) as e:
        pool.join_room(gateway, token)
    assert e.value.args == (f"invalid gateway URL: {reason}",)


def test_join_record_from_fields(pool, token):
    room = pool.join_room(
        "gw.example",
        token,
        room_name="lobby",
        user_data={"nick": "n"},
        parameters={"k": [1, 2]},
        channel_masks={0: 3, 7: 1},
    )
    # The worker's first connect phase, which starts at once, drops the masks of single peers (peer ids
    # belong to one connection) and keeps the default of peer 0: wait for it instead of racing it.
    deadline = time.monotonic() + 10
    while (hello := room.dump()["hello"])["channel_masks"] != [[0, 3]] and time.monotonic() < deadline:
        assert hello["channel_masks"] == [[0, 3], [7, 1]]
        time.sleep(0.01)
    assert hello["channel_masks"] == [[0, 3]]
    assert hello["token"] == "<redacted>"
    assert hello["room_id"] == "lobby"
    assert hello["parameters"] == {"k": [1, 2]}
    assert hello["platform_identifiers"] == ["mirkp-2.0.0", f"linux-{arch()}"]
    # Structured user data is packed into MessagePack bytes for the wire.
    import msgpack

    assert msgpack.unpackb(bytes(hello["user_data"])) == {"nick": "n"}
    assert room.name == "lobby"


def test_authorization_replaces_the_fields(pool, token):
    auth = {"token": token, "room_id": "a", "platform_identifiers": ["mine"]}
    room = pool.join_room("gw.example", token="ignored", room_name="ignored", authorization=auth)
    hello = room.dump()["hello"]
    assert hello["room_id"] == "a"
    assert hello["platform_identifiers"] == ["mine", "mirkp-2.0.0", f"linux-{arch()}"]
    # A text that is no JSON, or JSON of another shape, is the token itself.
    for text in ("not json at all", "[1, 2]", json.dumps(token)):
        room = pool.join_room("gw.example", authorization=text)
        assert "room_id" not in room.dump()["hello"]


def test_fresh_room_dump(pool, token):
    room = pool.join_room("gw.example", token)
    d = room.dump()
    assert list(d) == sorted(d)
    assert d["join"] == "pending"
    assert d["own_peer_id"] is None
    assert d["server_address"] is None
    assert d["cipher"] is False
    assert d["is_closed"] is False
    assert d["id"] == room.id
    assert room.own_peer_id is None and room.customer is None and room.stats is None


def test_channel_masks_read_as_they_were(pool, token):
    """A mask dict that its own conversion changes (an __index__ adding an entry) is read as it was."""
    masks = {}

    class Growing:
        def __index__(self):
            masks[len(masks) + 8] = 1
            return 3

    masks[0] = Growing()
    room = pool.join_room("gw.example", token, channel_masks=masks)
    assert room.dump()["hello"]["channel_masks"] == [[0, 3]]
    room.set_channel_masks(masks)
    assert len(masks) == 3


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({}, TypeError, "join_room() needs either `token` or `authorization`"),
        ({"token": "t", "channel_masks": {-1: 1}}, OverflowError, None),
        ({"token": "t", "channel_masks": {1: 1 << 64}}, OverflowError, None),
        ({"token": "t", "channel_masks": {"a": 1}}, TypeError, None),
        ({"token": "t", "user_data": object()}, TypeError, None),
        ({"token": "t", "parameters": {1: 2}}, TypeError, None),
        ({"token": "t", "parameters": [1]}, TypeError, None),
        ({"authorization": {"token": float("nan")}}, None, None),
        ({"token": 5}, TypeError, None),
        ({"token": "t", "cipher": "secret"}, TypeError, None),
    ],
)
def test_join_room_argument_errors(pool, kwargs, exc, text):
    if exc is None:
        pool.join_room("gw.example", **kwargs)  # accepted; fails later, in the room
        return
    with pytest.raises(exc) as e:
        pool.join_room("gw.example", **kwargs)
    if text is not None:
        assert e.value.args == (text,)


def test_cipher_serves_one_room(pool, token):
    cipher = jv.JorvCipher()
    first = pool.join_room("gw.example", token, cipher=cipher)
    assert first.dump()["cipher"] is True
    first.close()
    del first
    with pytest.raises(jv.JorvError) as e:
        pool.join_room("gw.example", token, cipher=cipher)
    assert e.value.args == ("cipher is already bound to another room",)


def test_send_datagram_before_join(pool, token):
    room = pool.join_room("gw.example", token)
    room.send_datagram(b"")  # no connection: dropped without a report
    room.send_datagram(b"\x00\x92\x01\x90")
    with pytest.raises(TypeError):
        room.send_datagram(bytearray(b"\x00"))
    # With a cipher, a datagram shorter than its session prefix cannot be sealed.
    sealed = pool.join_room("gw.example", token, cipher=jv.JorvCipher("pw"))
    with pytest.raises(jv.JorvError) as e:
        sealed.send_datagram(b"\x40")
    assert e.value.args == ("invalid format",)


def bits_position(channel, x=0):
    return {"channel": channel, "x": {"bits": x}, "y": {"bits": 0}, "z": {"bits": 0}}


@pytest.mark.parametrize(
    "datagram, positions",
    [
        # voice from sender 0: channel 5 at the origin, channel 2 at x = 1; the origin position is no position
        (b"\x00\x01\x00\x92\x91\x05\x92\x02\x10\x83\x01\x00\x02\x00\x04\xc4\x00", [bits_position(2, 16)]),
        # an eight-byte prefix cut short: the header is read from the second byte on
        (b"\xc0\x00\x05\x91\x92\x03\x10", [bits_position(3, 16)]),
        # a two-byte prefix; an unknown tag with a header in wide forms
        (b"\x40\x01\x09\xcc\x05\xdc\x00\x01\x92\x04\xd0\x20", [bits_position(4, 32)]),
        (b"\x00\x02\x2a\x00\x07hi", []),  # a socket message carries no positions
        (b"\x00\x00\xc1\x90", []),  # a header that does not read
        (b"\x00", []),
    ],
)
@pytest.mark.parametrize("cipher", [False, True])
def test_send_datagram_keeps_its_positions_as_the_rooms_own(pool, token, datagram, positions, cipher):
    room = pool.join_room("gw.example", token, cipher=jv.JorvCipher("pw") if cipher else None)
    if cipher and datagram[0] == 0xC0:
        with pytest.raises(jv.JorvError, match="invalid format"):  # too short to be sealed: not sent
            room.send_datagram(datagram)
        positions = []
    elif cipher and datagram == b"\x00":
        with pytest.raises(jv.JorvError, match="invalid format"):
            room.send_datagram(datagram)
    else:
        room.send_datagram(datagram)
    assert room.dump()["hello"].get("positions", []) == positions


def test_commands_are_checked_before_they_are_queued(pool, token):
    room = pool.join_room("gw.example", token)
    room.send_rpc({"SendMessage": {"message": {"text": "hi"}}})
    room.set_channel_masks({0: 1}, reset=False)
    with pytest.raises(TypeError):
        room.send_rpc({1: "non-str key"})
    with pytest.raises(OverflowError):
        room.set_channel_masks({0: -1})
    with pytest.raises(TypeError):
        room.set_channel_masks([(0, 1)])
    assert room.__enter__() is None
    with room as bound:
        assert bound is None
    room.close()
    room.close()


def test_sockets_of_a_connecting_room(pool, token):
    room = pool.join_room("gw.example", token)
    s = room.create_socket(7)
    assert repr(s) == f"JorvSocket(id={s.id}, remote_peer_id=7, kind=0, inbound=false)"
    info = s.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
        jv.JorvSocketType.Reliable, False, 7, 0, 0)
    u = room.create_socket(8, jv.JorvSocketType.Unreliable, priority=-3, label=9)
    assert repr(u).endswith("remote_peer_id=8, kind=1, inbound=false)")
    assert (u.info.priority, u.info.label, u.info.unsent_bytes) == (-3, 9, 0)
    assert u.id != s.id
    with pytest.raises(TypeError):
        s.send(bytearray(b"x"))
    with pytest.raises(TypeError):
        room.create_socket(7, 1)  # the kind must be a JorvSocketType
    assert jv.JorvSocketType.Reliable == 0
    with pytest.raises(TypeError):
        jv.JorvSocketType.Reliable < 1


def threads_of_the_process():
    return len(os.listdir("/proc/self/task"))


# Dropped at once, and once the join's attempt is under way (it connects to a port that never answers).
@pytest.mark.parametrize("attempt_under_way", [0, 0.3])
def test_reliable_socket_needs_the_pool(token, attempt_under_way):
    threads = threads_of_the_process()
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", token)
    time.sleep(attempt_under_way)
    del pool  # rooms, and their join attempts, hold their pool only weakly: it is gone now, with its thread
    with pytest.raises(jv.JorvError) as e:
        room.create_socket(7)
    assert e.value.args == ("failed to create socket; the room is not connected",)
    assert room.create_socket(7, jv.JorvSocketType.Unreliable).remote_peer_id == 7
    deadline = time.monotonic() + 2  # the thread's end, with room for a loaded machine
    while threads_of_the_process() > threads and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threads_of_the_process() <= threads


@pytest.mark.parametrize("port_kind,text", [
    ("silent", "connect timeout"),  # the packets are taken and nothing answers: the 5 s limit of an attempt
    ("closed", "Connection refused (os error 111)"),  # nothing listens: the port-unreachable errors
])
async def test_a_server_not_reached_is_named_in_the_status(pool, port_kind, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{udp.getsockname()[1]}"
        if port_kind == "closed":
            udp.close()
        room = pool.join_room("gw.example", jv.JorvTokenGenerator.generate().sign(json.dumps(dict(CLAIMS, adr=address))))
        statuses = room.rpcs()
        assert await asyncio.wait_for(statuses.__anext__(), 10) == {
            "RoomStatusChanged": {"status": "joining", "message": "initial connect"}}
        assert await asyncio.wait_for(statuses.__anext__(), 20) == {
            "RoomStatusChanged": {"status": "joining", "message": f"{text} (media server at {address})"}}
        room.close()


async def test_status_events_and_a_refused_join(pool):
    # An unreadable token is a lasting failure: the room closes and joined() reports why.
    room = pool.join_room("gw.example", "not-a-token")
    with pytest.raises(jv.JorvError) as e:
        await asyncio.wait_for(room.joined(), 20)
    assert e.value.args[0].startswith("failed to join room: ")
    events = []
    async for event in room.rpcs():
        events.append(event)
        if event["RoomStatusChanged"]["status"] == "closed":
            break
    assert events[0]["RoomStatusChanged"]["status"] == "joining"
    assert events[-1]["RoomStatusChanged"]["message"] == e.value.args[0][len("failed to join room: "):]
    assert room.dump()["join"].startswith("failed: ")
    # Once closed, joined() fails at once again.
    with pytest.raises(jv.JorvError, match="failed to join room"):
        await room.joined()


async def test_a_released_room_says_it_was_released(pool, token):
    # Releasing a room closes it as close() does; joined() of a room nobody kept says why, with a text of
    # its own, and a room that was kept and closed keeps the close's text.
    with pytest.raises(jv.JorvError) as e:
        await asyncio.wait_for(pool.join_room("gw.example", token).joined(), 5)
    assert e.value.args == ("failed to join room: room closed: the room object was released",)
    kept = pool.join_room("gw.example", token)
    kept.close()
    with pytest.raises(jv.JorvError) as e:
        await kept.joined()
    assert e.value.args == ("failed to join room: room closed by user request",)


async def test_cancelled_reads_lose_nothing(pool, token):
    room = pool.join_room("gw.example", token)
    rpcs = room.rpcs()
    first = await asyncio.wait_for(rpcs.__anext__(), 5)
    assert first["RoomStatusChanged"]["status"] == "joining"
    datagrams = room.datagrams()
    for _ in range(20):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(datagrams.__anext__(), 0.01)
    joined = asyncio.ensure_future(room.joined())
    await asyncio.sleep(0.05)
    joined.cancel()
    with pytest.raises(asyncio.CancelledError):
        await joined


def eventfds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:
            pass
    return n


def test_every_loop_settles_its_own_futures_and_ends_clean(pool, token):
    """Awaitables of loops on two threads at once, and of loops run one after another: each loop gets its
    results, cancelled reads go, and a finished loop leaves no descriptor behind."""

    async def read_once():
        room = pool.join_room("gw.example", token)
        first = await asyncio.wait_for(room.rpcs().__anext__(), 5)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(room.datagrams().__anext__(), 0.01)
        room.close()
        return first["RoomStatusChanged"]["status"], threading.current_thread().name

    asyncio.run(read_once())
    gc.collect()
    before = eventfds()
    results = []
    threads = [threading.Thread(target=lambda: results.append(asyncio.run(read_once())), name=n) for n in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(results) == [("joining", "a"), ("joining", "b")]
    for _ in range(8):
        assert asyncio.run(read_once()) == ("joining", "MainThread")
    gc.collect()
    assert eventfds() == before


async def test_streams_end_after_the_room_is_gone(token):
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", token)
    rpcs, datagrams, sockets = room.rpcs(), room.datagrams(), room.sockets()
    assert rpcs.__aiter__() is rpcs
    first = await asyncio.wait_for(rpcs.__anext__(), 5)
    assert first["RoomStatusChanged"]["status"] == "joining"
    room.close()
    del room
    pool.shutdown()
    # What was queued stays readable; then the streams end.
    rest = await asyncio.wait_for(collect(rpcs), 10)
    assert all("RoomStatusChanged" in e for e in rest)
    assert await asyncio.wait_for(collect(datagrams), 5) == []
    assert await asyncio.wait_for(collect(sockets), 5) == []
    with pytest.raises(StopAsyncIteration):
        await rpcs.__anext__()
