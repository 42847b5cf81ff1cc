"""Room messages as Python values, against the aioquic media server: values built from msgpack-made payloads
read exactly as their JSON form (cross-checked with Python's own json and msgpack), map keys of any kind
keep the event alive, and big messages are turned into Python objects without holding the program's loop:
a ticker on the loop keeps ticking, every value arrives whole and in order, also through cancelled reads."""
import asyncio
import gc
import json
import math
import os
import random
import sys
import sysconfig
import time

import msgpack
import numpy
import pytest

import jorv_voice as jv
from peers.clock import EMULATED, TIME_SCALE
from peers.fixtures import RELAXED, machine_loaded, next_event, pki, start_server, token_for  # noqa: F401  (shared fixtures)
from peers.media_server import burst_payload
from peers.tokens import token_for_port

JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
# The sanitizers' allocators pad every block and keep freed ones in quarantine, so there the resident set
# says nothing of what a value cost or left behind: memory figures are checked in plain builds, the rest
# everywhere.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and not sys._is_gil_enabled()


# ---- the JSON form of a msgpack-made value, written with Python's own json ----

def member_name(key):
    if isinstance(key, bool):
        return "true" if key else "false"
    if isinstance(key, int):
        return str(key)
    if isinstance(key, str):
        return key
    if isinstance(key, float) and math.isfinite(key):
        return repr(key)  # the keys used here print the same in both
    # Any other key: its JSON text.
    return json.dumps(expected(key), separators=(",", ":"), ensure_ascii=False)


def expected(obj):
    """The Python value of a msgpack-packed object as the room's message stream gives it."""
    if obj is None or isinstance(obj, (bool, int, str)):
        return obj
    if isinstance(obj, float):
        return obj if math.isfinite(obj) else None
    if isinstance(obj, numpy.float32):
        return float(str(obj)) if math.isfinite(obj) else None  # the shortest text of a single float
    if isinstance(obj, (bytes, bytearray)):
        return list(obj)
    if isinstance(obj, msgpack.ExtType):
        return [obj.code, list(obj.data)]
    if isinstance(obj, (list, tuple)):
        return [expected(x) for x in obj]
    if isinstance(obj, Pairs):
        items = obj.items
    else:
        items = list(obj.items())
    named = sorted(((member_name(k), expected(v)) for k, v in items), key=lambda kv: kv[0].encode())
    out = {}
    for name, value in named:
        out[name] = value  # a repeated name: the last one wins, in the place of the name
    return out


class Pairs:
    """A map packed entry by entry: keys that Python cannot hash (maps), repeated keys."""

    def __init__(self, items):
        self.items = items


def pack(obj):
    if isinstance(obj, Pairs):
        out = bytearray()
        n = len(obj.items)
        out += bytes([0x80 | n]) if n < 16 else b"\xde" + n.to_bytes(2, "big") if n < 65536 else \
            b"\xdf" + n.to_bytes(4, "big")
        for k, v in obj.items:
            out += pack(k) + pack(v)
        return bytes(out)
    if isinstance(obj, numpy.float32):
        return msgpack.packb(float(obj), use_single_float=True)
    if isinstance(obj, (list, tuple)):
        n = len(obj)
        head = bytes([0x90 | n]) if n < 16 else b"\xdc" + n.to_bytes(2, "big")
        return head + b"".join(pack(x) for x in obj)
    return msgpack.packb(obj, use_bin_type=True)


def random_value(rng, depth=0):
    choice = rng.randrange(13 if depth < 3 else 8)
    if choice == 0:
        return None
    if choice == 1:
        return rng.random() < 0.5
    if choice == 2:
        return rng.choice([0, 1, 127, 128, 255, 65536, 2**32, 2**63 - 1, 2**64 - 1, -1, -33, -129, -2**31 - 1, -2**63])
    if choice == 3:
        return rng.choice([0.0, -0.5, 1.5, 1e-7, 1.5e20, 123456.789, 2.0**60, 1e300, float("inf"), float("nan")])
    if choice == 4:
        return numpy.float32(rng.choice([0.9, 1.0, 1e-7, 3.4e38, -2.5, float("inf")]))
    if choice == 5:
        return "".join(rng.choice("aé\"\\\n\x01€😀 /\x7f") for _ in range(rng.choice([0, 1, 5, 40])))
    if choice == 6:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 3, 300])))
    if choice == 7:
        return msgpack.ExtType(rng.choice([0, 5, 127]), bytes(range(rng.choice([1, 2, 4, 8, 16, 3]))))
    if choice in (8, 9):
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 1, 3, 16]))]
    keys = [lambda: "k" + str(rng.randrange(30)), lambda: rng.randrange(-300, 70000), lambda: rng.random() < 0.5,
            lambda: rng.choice([1.5, -0.25]), lambda: None, lambda: (1, "a"), lambda: b"\xff\x00",
            lambda: b"ok", lambda: Pairs([("a", 1)])]
    return Pairs([(rng.choice(keys)(), random_value(rng, depth + 1)) for _ in range(rng.choice([0, 1, 4, 12]))])


async def joined_room(pool, server):
    room = pool.join_room("gw.example", token_for(server), parameters=RELAXED)
    rpcs = room.rpcs()
    assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
    return room, rpcs, await server.wait_session(timeout=30)


async def test_message_values_read_as_their_json_form(start_server):
    # Small messages are built on the loop's thread, big ones on the conversion thread: both read the same.
    rng = random.Random(32)
    values = [random_value(rng) for _ in range(300)]
    values.append([random_value(rng) for _ in range(6000)])  # big enough to be converted elsewhere
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        for i, value in enumerate(values):
            session.send_message({"MessageReceived": {"sender_peer_id": i, "message": pack(value)}})
        for i, value in enumerate(values):
            got = await next_event(rpcs, "MessageReceived", timeout=60)
            assert got["sender_peer_id"] == i
            # repr: keeps member order, and int and float apart.
            assert repr(got["message"]) == repr(expected(value)), (i, value)
        assert len(pack(values[-1])) >= 64 * 1024
        room.close()


async def test_member_names_sort_by_their_bytes_however_they_begin(start_server):
    # Names that agree in their first bytes and part only later, or only in their length, a NUL byte or a
    # byte above ASCII; names written from numbers of every width; names repeated far apart (the last value
    # wins). Shuffled, in a small map (built on the loop's thread), among 20,000 more members (on the
    # conversion thread) and among 100,000 more (a dict bigger than the interpreter presizes one for, made
    # at its size by other means), against Python's own sort of msgpack's reading.
    tricky = ["abcdefgh", "abcdefgh\0", "abcdefghi", "abcdefgg\xff", "abcdefg", "abcdefg\0", "", "\0", "\0\0",
              "\x7f", "\x80", "é", "e\u0301", "z", "😀", "\uffff", "abcdefgh" * 4, "abcdefgh" * 4 + "\0",
              "abcdefgh" * 4 + "a", "12345678", "12345678x"]
    numbers = [0, 1, -1, 9, 10, 127, 128, 255, 256, 65535, 65536, 2**31, 2**32 - 1, 2**32, 12345678, 123456789,
               1234567890123, 2**63 - 1, 2**63, 2**64 - 1, -32, -33, -128, -129, -2**31, -2**63, -12345678]
    rng = random.Random(7)
    for extra in (0, 20_000, 100_000):
        items = [(k, i) for i, k in enumerate(tricky + numbers + [True, False, None])]
        items += [("m" + str(rng.randrange(10**9)), i) for i in range(extra)]
        rng.shuffle(items)
        items += [(k, "again") for k in ("abcdefgh", "", 255, "abcdefgh" * 4, None)]  # repeated names
        items += [("12345678", "last"), (12345678, "last of all")]  # "12345678" twice more, as str and int
        value = Pairs(items)
        server = await start_server(after_hello=[JOINED])
        async with jv.JorvConnectionPool() as pool:
            room, rpcs, session = await joined_room(pool, server)
            session.send_message({"MessageReceived": {"sender_peer_id": 1, "message": pack(value)}})
            got = (await next_event(rpcs, "MessageReceived", timeout=60))["message"]
            want = expected(value)
            assert list(got) == list(want) and got == want
            assert got["12345678"] == "last of all" and got["abcdefgh"] == "again" and got["null"] == "again"
            assert (len(pack(value)) >= 64 * 1024) == (extra > 0)
            room.close()


# A Joined the join state cannot take leaves it as it was. Only a peer id beyond 32 bits is dropped (the join
# state would take its low 32 bits and name another peer); every other malformed form still reaches rpcs().
MALFORMED_JOINED = [
    ({"own_peer_id": "5", "room_id": "r5", "customer": "c5"}, "queued"),
    ({"own_peer_id": -5, "room_id": "r5", "customer": "c5"}, "queued"),
    ({"own_peer_id": 5.0, "room_id": "r5", "customer": "c5"}, "queued"),
    ({"room_id": "r5", "customer": "c5"}, "queued"),
    ({"own_peer_id": 5, "room_id": 5, "customer": "c5"}, "queued"),
    ({"own_peer_id": 5, "room_id": "r5"}, "queued"),
    ({"own_peer_id": 5, "room_id": "r5", "customer": None}, "queued"),
    ({"own_peer_id": 2**32 + 5, "room_id": "r5", "customer": "c5"}, "dropped"),
    ({"own_peer_id": 2**64 - 1, "room_id": "r5", "customer": "c5"}, "dropped"),
    ({"own_peer_id": 2**32 + 5, "room_id": 5}, "dropped"),
]


async def test_a_malformed_joined_leaves_the_join_state_and_is_queued_unless_its_id_passes_32_bits(start_server):
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        assert await next_event(rpcs, "Joined") == JOINED["Joined"]
        outcomes = []
        for n, (body, _) in enumerate(MALFORMED_JOINED):
            dropped_before = room.dump()["events_dropped"]
            session.send_message({"Joined": body})
            session.send_message({"Mark": {"n": n}})
            seen = []
            while "Mark" not in (item := await asyncio.wait_for(rpcs.__anext__(), 30)):
                seen.append(item)
            assert item == {"Mark": {"n": n}}
            queued = seen == [{"Joined": body}]
            dropped = not seen and room.dump()["events_dropped"] == dropped_before + 1
            outcomes.append("queued" if queued else "dropped" if dropped else seen)
            # The join state, and the room's own peer id and name, are those of the last well-formed Joined.
            assert await asyncio.wait_for(room.joined(), 10) == (3, "r", "c")
            assert (room.own_peer_id, room.name, room.customer) == (3, "r", "c")
            assert room.dump()["join"] == "joined"
        assert outcomes == [outcome for _, outcome in MALFORMED_JOINED]
        room.close()


async def test_events_with_keys_of_any_kind_are_delivered(start_server):
    # Any peer chooses its own user data and messages: a key that is no string or number must not make its
    # event vanish. Such a key is named by its JSON text; keys that have a name keep it.
    odd = Pairs([(None, "nil"), ((1, "a"), "array"), (b"\xff\xfe", "binary"), (Pairs([("a", 1)]), "map"),
                 ("k", 1), (5, "int"), (True, "bool"), (1.5, "float")])
    not_utf8_key = b"\x81\xa1\xff\x01"  # {str "\xff": 1}: a string key that is no UTF-8
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": pack(odd)}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": not_utf8_key}})
        session.send_message(b"\x81\xa5Other\x81\xc0\x01", raw=True)  # {"Other": {nil: 1}} from the server itself
        joined = await next_event(rpcs, "PeerJoined", timeout=60)
        assert joined == {"peer_id": 7, "user_data": {
            "[1,\"a\"]": "array", "[255,254]": "binary", "k": 1, "null": "nil", "{\"a\":1}": "map", "5": "int",
            "true": "bool", "1.5": "float"}}
        assert list(joined["user_data"]) == sorted(joined["user_data"], key=str.encode)
        assert repr(joined["user_data"]) == repr(expected(odd))
        assert (await next_event(rpcs, "MessageReceived", timeout=60))["message"] == {"[255]": 1}
        assert await next_event(rpcs, "Other", timeout=60) == {"null": 1}
        room.close()


async def test_values_that_are_no_event_are_dropped_and_counted(start_server):
    # An event is a name with a map of fields. Anything else, small or big enough to be decoded off the
    # pool's thread, never reaches rpcs(), and neither does an event its handler refuses: each is counted.
    dropped = [{"Z": 1}, {"Big": [1, 2, 3]}, [1, 2], {"Big": list(range(100_000))}, list(range(100_000)),
               {"MessageReceived": {"sender_peer_id": 7, "message": "a text, not bytes"}},
               # A Joined whose peer id lies beyond 32 bits, which the join state would take modulo 2^32.
               {"Joined": {"own_peer_id": 2**64 - 1, "room_id": "r", "customer": "c"}},
               {"Joined": {"own_peer_id": 2**32, "room_id": "r", "customer": "c"}}]
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        assert room.dump()["events_dropped"] == 0
        for value in dropped:
            session.send_message(value)
        session.send_message({"Other": {"a": 1}})
        item = await asyncio.wait_for(rpcs.__anext__(), 30)
        while "RoomStatusChanged" in item or "Joined" in item:
            item = await asyncio.wait_for(rpcs.__anext__(), 30)
        assert item == {"Other": {"a": 1}}
        assert room.dump()["events_dropped"] == len(dropped)
        assert room.own_peer_id == 3 and room.name == "r"
        room.close()


def lists_nested(levels):
    """A value that lies `levels` levels deep: lists around a 0, the 0 at the last level."""
    value = 0
    for _ in range(levels - 1):
        value = [value]
    return value


# msgpack's pure-Python packer (the free-threaded build's, which has no C extension) refuses values nested
# deeper than 511 levels.
@pytest.mark.skipif(msgpack.Packer.__module__ == "msgpack.fallback",
                    reason="msgpack's pure-Python packer packs at most 511 levels")
async def test_an_event_reads_1024_levels_deep_and_user_data_inside_it_1024_levels_of_its_own(start_server):
    # The room reads an event at most 1,024 levels deep, its own map at level 1. User data travels inside
    # the event as bytes and is read as a value of at most 1,024 levels, so the program is handed it 1,026
    # levels deep; deeper user data comes as its bytes.
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        at_limit = {"Other": {"a": lists_nested(1024 - 2)}}
        session.send_message(at_limit)
        assert await next_event(rpcs, "Other") == at_limit["Other"]
        for levels in (1024, 1025):
            data = msgpack.packb(lists_nested(levels))
            session.send_message({"PeerJoined": {"peer_id": levels, "user_data": data}})
            user_data = (await next_event(rpcs, "PeerJoined"))["user_data"]
            assert user_data == (lists_nested(levels) if levels == 1024 else list(data))
        # One level more than an event may have: the value does not read, and the room joins again.
        session.send_message({"Other": {"a": lists_nested(1025 - 2)}})
        seen = []
        while not (item := await asyncio.wait_for(rpcs.__anext__(), 30)).get("RoomStatusChanged"):
            seen.append(item)
        assert seen == [] and item["RoomStatusChanged"] == {"status": "joining", "message": "depth limit exceeded"}
        assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
        room.close()


async def test_a_message_larger_than_a_frame_is_skipped_and_the_connection_kept(start_server):
    # The sender's fault, not the connection's: the room goes on with the next message, without a reconnect.
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb(b"x" * (17 << 20))}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb("after")}})
        seen = []

        async def until_a_message():
            async for item in rpcs:
                seen.append(item)
                if "MessageReceived" in item:
                    return item["MessageReceived"]["message"]
        assert await asyncio.wait_for(until_a_message(), 30) == "after", seen
        assert [s["RoomStatusChanged"]["status"] for s in seen if "RoomStatusChanged" in s] == ["joining", "joined"]
        assert room.dump()["events_dropped"] == 1 and len(server.sessions) == 1
        room.close()


async def test_big_messages_survive_cancelled_reads_in_order(start_server):
    # A read that is cancelled while its big message is being converted gives it back: the next read gets
    # it (converted meanwhile, not started over), before the small message behind it.
    big = list(range(1_000_000))
    server = await start_server(after_hello=[JOINED])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        session.send_message({"MessageReceived": {"sender_peer_id": 1, "message": msgpack.packb(big)}})
        session.send_message({"MessageReceived": {"sender_peer_id": 2, "message": msgpack.packb("small")}})
        got, cancelled = [], 0
        deadline = time.monotonic() + 60
        while len(got) < 2 and time.monotonic() < deadline:
            try:
                item = await asyncio.wait_for(rpcs.__anext__(), 0.002)
            except asyncio.TimeoutError:
                cancelled += 1
                continue
            if "MessageReceived" in item:
                got.append(item["MessageReceived"])
        assert [g["sender_peer_id"] for g in got] == [1, 2]
        assert got[0]["message"] == big and got[1]["message"] == "small"
        assert cancelled > 0
        room.close()


async def start_media_server(pki, *args):
    """The media server in a process of its own, answering room hellos with Joined: its process and port."""
    script = os.path.join(os.path.dirname(__file__), "peers", "media_server.py")
    cert, key = pki["good"]
    proc = await asyncio.create_subprocess_exec(
        sys.executable, script, "--cert", cert, "--key", key, "--joined", *args, stdout=asyncio.subprocess.PIPE)
    line = await asyncio.wait_for(proc.stdout.readline(), 20)
    return proc, int(line.split()[1])


async def start_burst_server(pki, count, size, shape=None):
    """The media server sending `count` messages of `size` bytes (or of `size` elements of a burst_value
    shape) once joined."""
    return await start_media_server(pki, "--burst", f"{count}:{size}" + (f":{shape}" if shape else ""))


async def read_with_ticker(proc, port, count, check):
    """Reads `count` messages from the burst server while a 5 ms ticker runs on the loop: what check(message)
    said of each, and the longest the ticker stood still, less the time the test spent in check (which
    includes freeing the value) within each gap. The gaps are counted in the process's processor time, not
    the clock's: a loaded machine (made for a load of 30 on two cores) leaves the process waiting for a
    processor for a good part of a gap, which is no work of the loop's or the module's; work that holds the
    loop (or the interpreter, from another of the process's threads) takes processor time all along."""
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(port), parameters=RELAXED)
            rpcs = room.rpcs()
            gaps, last_tick = [], [time.perf_counter(), time.process_time()]

            def note_gap():
                now, cpu = time.perf_counter(), time.process_time()
                gaps.append((now, now - last_tick[0], cpu - last_tick[1]))
                last_tick[:] = [now, cpu]

            async def tick():
                while True:
                    await asyncio.sleep(0.005)
                    note_gap()

            ticker = asyncio.ensure_future(tick())
            checking = []  # when the test itself held the loop, checking a value, and the processor time it took
            results = []
            while len(results) < count:
                item = await asyncio.wait_for(rpcs.__anext__(), 120)
                if "MessageReceived" in item:
                    start, cpu = time.perf_counter(), time.process_time()
                    results.append(check(len(results), item.pop("MessageReceived")["message"]))
                    checking.append((start, time.perf_counter(), time.process_time() - cpu))
            note_gap()  # a ticker that never came back counts too
            ticker.cancel()
            room.close()
    finally:
        proc.kill()
        await proc.wait()

    def checked_within(end, gap):
        # The processor time of the checks, in the share of each that falls within the gap.
        return sum(spent * max(0.0, min(b, end) - max(a, end - gap)) / max(b - a, 1e-9) for a, b, spent in checking)

    worst = max(cpu - checked_within(end, gap) for end, gap, cpu in gaps)
    return results, worst


async def test_big_messages_leave_the_loop_free(pki):
    # 8 messages of 8 MiB, each one binary value (a list of 8 Mi ints in Python). Built on the loop's
    # thread, each held the loop for seconds; now a 5 ms ticker sees no long gap. The bound here is
    # generous for a loaded machine; bench/room_message_loop.py measures.
    count, size = 8, 8 << 20
    proc, port = await start_burst_server(pki, count, size)
    intact, worst = await read_with_ticker(
        proc, port, count, lambda i, message: len(message) == size and bytes(message) == burst_payload(i, size))
    assert all(intact), intact
    assert worst < 0.5, f"the loop stood still for {worst * 1000:.0f} ms"


# A client that reads `count` room messages, letting go of each, and prints how much its resident set grew
# (MiB) from before its pool started until shortly after the last one, and how much its peak grew.
MEMORY_CLIENT = """
import asyncio, sys
sys.path.insert(0, sys.argv[3])
import jorv_voice as jv
from peers.tokens import token_for_port

def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

def peak_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024

async def main(port, count):
    before, peak_before = resident_mib(), peak_mib()
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for_port(port), parameters=%r)
        rpcs = room.rpcs()
        got = 0
        while got < count:
            item = await asyncio.wait_for(rpcs.__anext__(), 120)
            got += "MessageReceived" in item
            del item
        await asyncio.sleep(0.3)
        print(resident_mib() - before, peak_mib() - peak_before)
        room.close()

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
""" % (RELAXED,)

# The same figures for values made in Python alone: `count` strs of `size` bytes, each decoded on a thread of
# its own (as the module's conversion thread makes each message's value with a thread state of its own) while
# the `alive` made before it are still held, and let go of on the main thread.
PYTHON_MADE_CLIENT = """
import sys, threading, time
%s
size, count, alive = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
data = b"t" * size
before, peak_before = resident_mib(), peak_mib()
held = []
for _ in range(count):
    thread = threading.Thread(target=lambda: held.append(data.decode()))
    thread.start()
    thread.join()
    del held[:-alive]
held.clear()
time.sleep(0.3)
print(resident_mib() - before, peak_mib() - peak_before)
""" % MEMORY_CLIENT[MEMORY_CLIENT.index("def resident_mib"):MEMORY_CLIENT.index("async def main")]


async def test_big_messages_leave_no_memory_behind(pki):
    # Read and let go of, eight messages of 4 MiB leave the process no bigger than eight of 1 KiB: their
    # blocks, and the values made from them, go back to the system. (Once the allocator had freed one big
    # block, it kept the later ones in its heaps: 21-29 MiB stayed.) Each client is a process of its own,
    # as the allocator's state is the process's.
    async def growth(size):
        proc, port = await start_burst_server(pki, 8, size, "text")
        try:
            client = await asyncio.create_subprocess_exec(
                sys.executable, "-c", MEMORY_CLIENT, str(port), "8", os.path.dirname(os.path.abspath(__file__)),
                stdout=asyncio.subprocess.PIPE)
            out, _ = await asyncio.wait_for(client.communicate(), 180)
        finally:
            proc.kill()
            await proc.wait()
        assert client.returncode == 0
        return [float(x) for x in out.split()[-2:]]

    async def python_made(size, alive):
        client = await asyncio.create_subprocess_exec(sys.executable, "-c", PYTHON_MADE_CLIENT, str(size), "8",
                                                      str(alive), stdout=asyncio.subprocess.PIPE)
        out, _ = await asyncio.wait_for(client.communicate(), 60)
        assert client.returncode == 0
        return [float(x) for x in out.split()[-2:]]

    (small, small_peak), (big, big_peak) = await growth(1024), await growth(4 << 20)
    if SANITIZED:
        return
    # A free-threaded interpreter's allocator (mimalloc) keeps the pages of big objects that a thread made
    # and another let go of after the first one's thread state ended, until a later allocation takes them
    # back: eight strs of 4 MiB made in Python as the messages' values are, with one to eight of them alive
    # at once, leave 12-32 MiB (measured on 3.13t), and the messages left 10-22 MiB. There the bound is what
    # Python-made values leave with three alive at once (what the peak below allows the module), measured
    # beside; the module may add nothing to it. At the peak, what those pages add beyond the three values
    # themselves (12 MiB) is allowed likewise.
    kept = kept_at_peak = 0.0
    if FREE_THREADED:
        (python_big, python_big_peak), (python_small, python_small_peak) = \
            await python_made(4 << 20, 3), await python_made(1024, 3)
        kept = max(0.0, python_big - python_small)
        kept_at_peak = max(0.0, python_big_peak - python_small_peak - 12)
    print(f"left: {big:.1f} MiB (4 MiB messages), {small:.1f} MiB (1 KiB), peaks {big_peak:.1f} and "
          f"{small_peak:.1f} MiB; the allocator kept {kept:.1f} MiB of Python-made values, {kept_at_peak:.1f} at peak")
    assert big - small < 6 + kept, \
        f"8 messages of 4 MiB left {big:.1f} MiB, 8 of 1 KiB {small:.1f} MiB; made in Python {kept:.1f} MiB more"
    # At its peak the process holds little more than two copies of a message (9.5-9.7 MiB more: its bytes as
    # they came, then its compact form and the str made of that), not every message's (it held 25-29 MiB
    # more), nor a third copy, of its bytes for the room's filter (13.5-14.1).
    # The burst arrives at once: a reader that waits for a processor leaves the messages it has not read yet
    # with the room, as it must (21 MiB more at a load of 30 on two cores), so the peak is a figure for a
    # machine at least half idle. Under emulation the program's Python runs slower beside its threads than
    # natively, and the next message is taken up while the last one's str is made: 12.7-12.9 MiB on a quiet
    # machine (16.7 in the suite with the third copy).
    if not machine_loaded():
        assert big_peak - small_peak < (16 if EMULATED else 12.5) + kept_at_peak, \
            f"peaks: {big_peak:.1f} MiB with 4 MiB messages, {small_peak:.1f} with 1 KiB"


# A client that joins `rooms` rooms and waits until each has delivered an item holding `name` (or, with
# `dropped`, has dropped a value and counted it), letting go of each item at once; it prints how much its
# peak resident set grew from before its pool started.
VALUE_PEAK_CLIENT = """
import asyncio, sys
sys.path.insert(0, sys.argv[4])
import jorv_voice as jv
from peers.tokens import token_for_port
%s
async def main(port, rooms, name):
    peak_before = peak_mib()
    async with jv.JorvConnectionPool() as pool:
        joined = [pool.join_room("gw.example", token_for_port(port), parameters=%r) for _ in range(rooms)]
        async def one(room):
            if name == "dropped":
                while room.dump()["events_dropped"] == 0:
                    await asyncio.sleep(0.05)
                return
            rpcs = room.rpcs()
            while name not in (item := await asyncio.wait_for(rpcs.__anext__(), 120)):
                del item
        await asyncio.wait_for(asyncio.gather(*(one(room) for room in joined)), 180)
        print(peak_mib() - peak_before)
        for room in joined:
            room.close()

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]))
""" % (MEMORY_CLIENT[MEMORY_CLIENT.index("def peak_mib"):MEMORY_CLIENT.index("async def main")], RELAXED)

# The most nils a value may hold and still fit a frame as an event, with room for the event around it.
FRAME_OF_NILS = 16 * 2**20 - 2048


async def value_peak(pki, nils, form, rooms=1):
    """The growth of a client's peak (MiB) while `rooms` rooms each receive an array of `nils` nils in the
    form given (media_server.py --burst's FORM)."""
    proc, port = await start_media_server(pki, "--burst", f"1:{nils}:nils:{form}", "--burst-sessions", str(rooms))
    try:
        name = {"message": "MessageReceived", "event": "Payload", "bare": "dropped"}[form]
        client = await asyncio.create_subprocess_exec(
            sys.executable, "-c", VALUE_PEAK_CLIENT, str(port), str(rooms), name,
            os.path.dirname(os.path.abspath(__file__)), stdout=asyncio.subprocess.PIPE)
        out, _ = await asyncio.wait_for(client.communicate(), 300)
    finally:
        proc.kill()
        await proc.wait()
    assert client.returncode == 0
    return float(out.split()[-1])


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocators say nothing of what a value costs")
async def test_an_event_costs_what_a_message_of_its_value_costs(pki):
    # A server event's values become Python values straight from its bytes, as a peer's message's do: no
    # tree of the module's own values in between (16 bytes or more for every nil; a 16 MiB event of nils
    # peaked 4.5 times as high as the message). A value that is no event is only walked, and dropped (a 4 MiB
    # one peaked at 166 MB); three rooms receiving such an event at once cost about three times one. The
    # aims are 1.2 times the message, 8 MB and 3.3 times; the bounds leave room for a loaded machine's
    # readers falling behind, and catch a tree of values (bench/bench_room_memory.py prints the figures).
    message = await value_peak(pki, FRAME_OF_NILS, "message")
    event = await value_peak(pki, FRAME_OF_NILS, "event")
    dropped = await value_peak(pki, 4 * 2**20, "bare")
    three = await value_peak(pki, FRAME_OF_NILS, "event", rooms=3)
    print(f"peaks: event {event:.0f} MiB, message {message:.0f} MiB, a dropped 4 MiB value {dropped:.0f} MiB, "
          f"three rooms' events {three:.0f} MiB")
    assert event < 1.6 * message, f"a 16 MiB event peaked at {event:.0f} MiB, its message at {message:.0f} MiB"
    assert dropped < 40, f"a dropped 4 MiB value peaked at {dropped:.0f} MiB"
    assert three < 3 * 1.6 * message, f"three rooms' events peaked at {three:.0f} MiB, one message at {message:.0f}"


# A client that reads one room message, a map of `n` integer keys, under tracemalloc, and prints the size of
# the largest block it then holds, how much more than it then holds it held at the peak while the message
# came and was read, and how much of what tracemalloc saw made while it was read is still held once it is
# let go of.
TRACED_CLIENT = """
import asyncio, sys, tracemalloc
sys.path.insert(0, sys.argv[3])
import jorv_voice as jv
from peers.tokens import token_for_port

async def main(port, n):
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for_port(port), parameters=%r)
        rpcs = room.rpcs()
        await asyncio.wait_for(room.joined(), 30)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        while "MessageReceived" not in (item := await asyncio.wait_for(rpcs.__anext__(), 120)):
            pass
        message = item.pop("MessageReceived")["message"]
        assert len(message) == n and message["65536"] == 0 and message[str(65535 + n)] == 0
        held, peak = tracemalloc.get_traced_memory()
        largest = max(trace.size for trace in tracemalloc.take_snapshot().traces)
        del item, message
        print(largest, peak - held, tracemalloc.get_traced_memory()[0] - before)
        room.close()

asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
""" % (RELAXED,)


async def test_a_big_dict_is_made_at_its_size_in_one_block_under_the_interpreters_checks(pki):
    # A dict of 200,000 members, more than the interpreter presizes a dict for (87,381): it grew its table
    # twice while it was filled, the last growth copying every member made so far with the GIL held, and
    # the old table and the new one were both held at that moment. Its table is now made once, at its final
    # size. Under the interpreter's debug allocator (which checks the domain and the bounds of every block it
    # frees, and aborts on a mismatch) and with tracemalloc's hook, the value reads whole; its table is one
    # block (2^19 slots of a 4-byte index and two thirds as many 24-byte entries); at no moment was more held
    # than a small part of that table beside what the value holds at the end (the table it grew from was
    # 5.2 MB, held at the peak beside the new one); and once it is let go of, tracemalloc finds nothing of it
    # left.
    n = 200_000
    proc, port = await start_burst_server(pki, 1, n, "map")
    try:
        client = await asyncio.create_subprocess_exec(
            sys.executable, "-c", TRACED_CLIENT, str(port), str(n), os.path.dirname(os.path.abspath(__file__)),
            stdout=asyncio.subprocess.PIPE, env=dict(os.environ, PYTHONMALLOC="debug"))
        out, _ = await asyncio.wait_for(client.communicate(), 180)
    finally:
        proc.kill()
        await proc.wait()
    assert client.returncode == 0
    largest, over_peak, left = (int(x) for x in out.split()[-3:])
    print(f"largest block {largest} bytes, the peak {over_peak} bytes over what the value holds, {left} left")
    table = 4 * 2**19 + 24 * (2 * 2**19 // 3)
    assert table <= largest < table + 4096, f"the largest block held: {largest} bytes"
    assert over_peak < table // 4, f"{over_peak} bytes held at the peak beyond the value's"
    assert left < 1 << 20, f"{left} bytes left"


# Messages as large as a frame may be, of the shapes that cost the most per byte: every member of a map is
# named, sorted and put in a dict, and every empty array is a container the collector would walk.
@pytest.mark.parametrize("shape,n,check", [
    ("map", 2_790_000, lambda m: len(m) == 2_790_000 and m["65536"] == 0 and m[str(65535 + 2_790_000)] == 0),
    ("repeated", 8_000_000, lambda m: m == {"0": 0}),
    ("arrays", 16_700_000, lambda m: len(m) == 16_700_000 and m[0] == [] and m[-1] == []),
])
async def test_messages_of_millions_of_members_leave_the_loop_free(pki, shape, n, check):
    collection = []  # on a free-threaded interpreter: the processor time of a full collection with the value

    def checked(i, message):
        if FREE_THREADED:
            cpu = time.process_time()
            gc.collect()
            collection.append(time.process_time() - cpu)
        return check(message)

    proc, port = await start_burst_server(pki, 1, n, shape)
    intact, worst = await read_with_ticker(proc, port, 1, checked)
    print(f"{shape}: the loop's longest gap {worst * 1000:.0f} ms" +
          (f", a full collection with the value {collection[0] * 1000:.0f} ms" if collection else ""))
    assert intact == [True]
    # ThreadSanitizer slows the module's steps between two GIL switches several times over.
    bound = 2.0 if "TSAN_OPTIONS" in os.environ else 0.5
    if FREE_THREADED:
        # A free-threaded interpreter's collector stops every thread and walks every object of its heap,
        # and collects once the objects made since the last one pass a quarter of those it found alive:
        # the value's millions of lists set off collections while it is built, and the last ones walk most
        # of them with the loop stopped. That pause is the interpreter's: the same lists made by a Python
        # thread stop a 5 ms ticker on another for 0.87 s, against 0.89 s for this value (a full collection
        # with either 1.05 s, measured on 3.13t). The bound is that collection's and the module adds none.
        bound += 1.5 * collection[0]
    if machine_loaded():
        # A load of 30 on two cores (three copies of the suite beside it): the loop waits for a processor
        # as the whole machine stands still now and then (967 ms seen there for the biggest map).
        bound = max(bound, 2.5)
    assert worst < bound, f"the loop stood still for {worst * 1000:.0f} ms"


class VoiceThread:
    """A room's voice on a thread of its own with a loop of its own, as a program's voice thread runs: a
    datagram every 5 ms to a server that echoes it, and the echoes read back, each noted with the clock and
    the process's processor time."""

    def __init__(self, room):
        import threading
        encoder = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
        t = numpy.arange(48000 // 50) / 48000
        encoder.push((0.3 * numpy.sin(2 * numpy.pi * 440 * t)).astype(numpy.float32))
        self.datagram = encoder.pop()[0]
        self.room, self.echoes, self.stop = room, [], threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run()))
        self.thread.start()

    async def _run(self):
        async def send():
            while True:
                self.room.send_datagram(self.datagram)
                await asyncio.sleep(0.005)

        sender = asyncio.ensure_future(send())
        stream = self.room.datagrams()
        while not self.stop.is_set():
            try:
                await asyncio.wait_for(stream.__anext__(), 0.1)
            except TimeoutError:
                continue
            self.echoes.append((time.perf_counter(), time.process_time()))
        sender.cancel()

    async def flowing(self):
        while len(self.echoes) < 20:
            await asyncio.sleep(0.01)

    def end(self):
        self.stop.set()
        self.thread.join()

    def longest_gap(self, start, end):
        """The longest time between two echoes (or the window's ends) from `start` to `end`, both (clock,
        processor time), in the process's processor time."""
        window = [start] + [e for e in self.echoes if start[0] <= e[0] <= end[0]] + [end]
        return max(b[1] - a[1] for a, b in zip(window, window[1:]))


async def test_a_neighbour_rooms_voice_flows_while_a_big_map_is_built(pki):
    # Two rooms of one pool: while one's map of 1.4 M members (an 8 MiB message) is built, the other's voice,
    # read on a thread of its own, goes on, and so does a 5 ms ticker on the program's loop. The conversion
    # thread and the loop took turns holding the GIL, and the voice thread lost every race for it:
    # its echoes stopped for 180-330 ms at a time, and the dict's last growth held the loop for 40-90 ms
    # (0.6 s once, faulting its table's pages in while the kernel reclaimed memory), at a load of 10-20 on
    # 8 processors; then 25-35 ms for either, most of it that growth's copy, and the voice thread waiting a
    # few of the conversion's turns (a switch interval apart) for every datagram. With the dict made at its
    # size and the turns 2 ms apart while others wait: 15-22 ms at a load of 5-20 on 8 processors, 7-10 ms
    # at a load of 14 on the two cores the test ran on (17-19 ms before). The gaps are counted in the
    # process's processor time, as in read_with_ticker (made for a load of 30 on two cores, where the
    # process waits for a processor and its gaps come out shorter, though the machine's stalls (memory
    # reclaimed) count too: the bound there stays that of the old code). ThreadSanitizer slows the module's
    # steps several times over (as in the test above), emulation everything about ten times.
    n = 1_398_100
    big_proc, big_port = await start_burst_server(pki, 1, n, "map")
    echo_proc, echo_port = await start_media_server(pki, "--echo")
    ticks = []

    async def tick():
        while True:
            await asyncio.sleep(0.005)
            ticks.append((time.perf_counter(), time.process_time()))

    try:
        async with jv.JorvConnectionPool() as pool:
            neighbour = pool.join_room("gw.example", token_for_port(echo_port), parameters=RELAXED)
            await asyncio.wait_for(neighbour.joined(), 30)
            voice = VoiceThread(neighbour)
            try:
                await asyncio.wait_for(voice.flowing(), 30)
                ticker = asyncio.ensure_future(tick())
                start = (time.perf_counter(), time.process_time())
                room = pool.join_room("gw.example", token_for_port(big_port), parameters=RELAXED)
                rpcs = room.rpcs()
                while "MessageReceived" not in (item := await asyncio.wait_for(rpcs.__anext__(), 120)):
                    pass
                end = (time.perf_counter(), time.process_time())
                ticker.cancel()
            finally:
                voice.end()
            message = item.pop("MessageReceived")["message"]
            assert len(message) == n and message["65536"] == 0 and message[str(65535 + n)] == 0
            room.close()
            neighbour.close()
    finally:
        for proc in (big_proc, echo_proc):
            proc.kill()
            await proc.wait()
    window = [start] + [t for t in ticks if start[0] <= t[0] <= end[0]] + [end]
    loop_gap = max(b[1] - a[1] for a, b in zip(window, window[1:]))
    voice_gap = voice.longest_gap(start, end)
    print(f"over {end[0] - start[0]:.2f} s: the voice's longest gap {voice_gap * 1000:.0f} ms, the loop's "
          f"{loop_gap * 1000:.0f} ms (processor time)")
    bound = 2.0 if "TSAN_OPTIONS" in os.environ else (0.1 if machine_loaded() else 0.05) * TIME_SCALE
    assert voice_gap < bound, f"the neighbour's voice stood still for {voice_gap * 1000:.0f} ms"
    assert loop_gap < bound, f"the loop stood still for {loop_gap * 1000:.0f} ms"


# A map key that is a map, nested D deep ({K_D: nil}, K_1 = {nil: nil}, K_d = {K_(d-1): nil}): its JSON
# text is escaped again at every level, doubling per level (depth 26, 60 bytes, was a 134 M-character key).
# On each of the three ways in (a server event, a peer's message, a message sealed by a peer with the room's
# password) every depth from 1 to 1,000 is delivered or dropped and counted at once, in little memory, the
# loop ticking on. Run in a process of its own: the old runaway took gigabytes and seconds per value. The
# figures aimed at are 50 ms per value, 16 MB and 20 ms; the bounds allow a loaded 2-core machine.
@pytest.mark.parametrize("path", ["event", "message", "sealed"])
async def test_map_keys_nested_in_keys_cost_a_bounded_multiple_of_their_bytes(pki, path):
    from peers.fixtures import script_env
    script = os.path.join(os.path.dirname(__file__), "peers", "nested_keys.py")
    cert, key = pki["good"]
    proc = await asyncio.create_subprocess_exec(
        sys.executable, script, cert, key, path, "1-1000", "--timeout", "10",
        stdout=asyncio.subprocess.PIPE, env=script_env())
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), 300)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    result = json.loads(out.decode().strip().splitlines()[-1])
    assert result["stuck"] is None, f"no answer within 10 s at depth {result['stuck']}"
    depths = {int(d): v for d, v in result["depths"].items()}
    assert sorted(depths) == list(range(1, 1001))
    # Nine values in ten within 250 ms (2-5 ms the median, 15 ms the 99th percentile, with six copies of
    # this test at once on two cores): a cost that grows with the depth shows here. The slowest single value
    # may wait for a processor: under a load of 30 on two cores (three copies of the suite beside it) the
    # pool thread stood still for 1.1 s while the loop ticked on, and one value took 2.5 s, so one value is
    # allowed 5 s (half the time after which a value counts as stuck).
    times = sorted(v[0] for v in depths.values())
    ninth_decile = times[len(times) * 9 // 10]
    assert ninth_decile < 0.25, f"nine values in ten took up to {ninth_decile * 1000:.0f} ms"
    slowest = max(depths, key=lambda d: depths[d][0])
    assert depths[slowest][0] < 5.0, f"depth {slowest} took {depths[slowest][0] * 1000:.0f} ms"
    # Shallow keys keep their JSON text; past the bound the value is dropped and counted, never delivered.
    delivered = [d for d in depths if depths[d][1] == "delivered"]
    assert delivered == list(range(1, len(delivered) + 1)) and 4 <= len(delivered) < 12, delivered
    assert result["events_dropped"] == 1000 - len(delivered)
    if not SANITIZED:
        assert result["grown_mb"] <= 16, result["grown_mb"]
    # The loop ticks on through every value (20 ms aimed at); at a load of 30 on two cores it was seen held
    # for 252 ms by the machine alone, and other tests' loops for up to 1.6 s.
    assert result["worst_gap_ms"] < (2500 if machine_loaded() else 250), result["worst_gap_ms"]


async def test_a_key_nested_in_keys_is_named_by_its_json_text(start_server):
    # The deepest key still within the bound reads as Python's json writes it, level by level.
    server = await start_server(after_hello=[JOINED])
    key = Pairs([(None, None)])
    for _ in range(3):
        key = Pairs([(key, None)])
    async with jv.JorvConnectionPool() as pool:
        room, rpcs, session = await joined_room(pool, server)
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": pack(Pairs([(key, 1)]))}})
        got = await next_event(rpcs, "MessageReceived", timeout=60)
        assert repr(got["message"]) == repr(expected(Pairs([(key, 1)])))
        room.close()
