"""The program's loop while it sends a big call or reads a long backlog, seen by a 5 ms ticker on that loop.

- `send_rpc` of a message of up to 16 MiB returns within milliseconds (it packed the value through JSON text
  and back, three times its size, and held the loop 0.17 s on an idle machine, 4 s for 16 Mi nils), and one
  larger than a room accepts is refused before it is packed; a value of millions of items is packed on the
  conversion thread, which leaves the loop its turns, and sent in its place among the room's calls; what
  reaches the server is what msgpack packs for the value.
- A reader that finds its items ready lets the loop run every few milliseconds: an `async for` over tens of
  thousands of queued events completed every read inside its task's step, and the ticker never ran.

Each case runs as a script in a subprocess (a loop held for seconds, or memory run away, must not take the
suite with it) against the media server of this process. Bounds on time are for a machine at least half idle;
on a busier one the case is skipped, saying the load (the loop's thread waits for a processor there)."""
import asyncio
import json
import math
import os
import sys
import textwrap

import msgpack
import pytest

from peers.clock import EMULATED, EMULATED_REASON
from peers.fixtures import machine_loaded, pair, script_env  # noqa: F401  (pair: a shared fixture)
from peers.media_server import MediaServer

UNDER_SANITIZER = "TSAN_OPTIONS" in os.environ or "ASAN_OPTIONS" in os.environ
RUN_LIMIT = 360 if UNDER_SANITIZER else 120
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
LIMIT = 16 * 2**20 - 1024  # the most message bytes a room accepts

PRELUDE = r'''
import asyncio, json, sys, time
import jorv_voice as jv
from peers.ticker import Ticker

PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
CLAIMS = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(CLAIMS))
LIMIT = 16 * 2**20 - 1024


async def settle(ticker_seconds=0.3):
    await asyncio.sleep(ticker_seconds)


async def line():
    return (await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)).strip()


def report(**values):
    print("REPORT " + json.dumps(values), flush=True)
'''

SCRIPTS = {
    # Calls of a message of the most a room accepts (a str, a list of nils), then refusals of one a byte
    # larger (a str, a list of nils, and a list of two strs that passes the limit at its second), each timed
    # on its own with the ticker's longest gap around it.
    "big_calls": r'''
    CALLS = [
        ("str", lambda: {"SendMessage": {"message": "x" * (LIMIT - 5)}}),
        ("nils", lambda: {"SendMessage": {"message": [None] * (LIMIT - 5)}}),
        ("ints", lambda: {"SendMessage": {"message": list(range(1 << 16, (1 << 16) + 2_000_000))}}),
        ("str_over", lambda: {"SendMessage": {"message": "x" * (LIMIT - 4)}}),
        ("user_data_over", lambda: {"ChangeSelf": {"user_data": "x" * (LIMIT - 4)}}),
        ("nils_over", lambda: {"SendMessage": {"message": [None] * (LIMIT - 4)}}),
        ("two_strs_over", lambda: {"SendMessage": {"message": ["x" * (LIMIT // 2), "y" * (LIMIT // 2)]}}),
        # Larger than a room accepts, or no JSON value, only past what the call packs itself: dropped
        # where it is packed, after the call returned.
        ("ints_over", lambda: {"SendMessage": {"message": [1000] * 6_000_000}}),
        ("object_late", lambda: {"SendMessage": {"message": [None] * 1_000_000 + [object()]}}),
    ]

    async def main():
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
            await room.joined()
            out = {}
            for name, make in CALLS:
                rpc = make()
                await asyncio.sleep(0.05)
                ticker = Ticker()
                await asyncio.sleep(0.05)
                start = time.perf_counter()
                try:
                    room.send_rpc(rpc)
                    error = None
                except (jv.JorvError, TypeError) as e:
                    error = str(e)
                took = time.perf_counter() - start
                await asyncio.sleep(0.05 if name in ("str", "str_over") else 0.3)
                out[name] = {"took": took, "gap": max(ticker.stop()), "error": error}
                # Freed where its last holder lets go of it (the program's own cost): here, or on the
                # conversion thread once it has packed it. Outside the next window.
                del rpc
                await asyncio.sleep(0.5)
            # Calls made right after one packed elsewhere wait for it, and so does the room's close.
            room.send_rpc({"SendMessage": {"message": [None] * 2_000_000}})
            for n in range(5):
                room.send_rpc({"SendMessage": {"message": n}})
            room.send_rpc({"SendMessage": {"message": "end"}})
            report(**out)
            await line()  # the server has the calls
            room.close()

    asyncio.run(main())
    ''',
    # A backlog of events queued before the program reads any, then read with a plain `async for`.
    "backlog": r'''
    COUNT = int(sys.argv[2])

    async def main():
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
            rpcs = room.rpcs()
            await room.joined()
            print("joined", flush=True)
            await line()  # the server has sent them all
            # Until nothing more has arrived for a while: the whole backlog waits in the room's queue.
            last, still = -1, 0
            while still < 5:
                await asyncio.sleep(0.1)
                stats = room.stats
                now = stats.udp_rx_bytes if stats is not None else 0
                still = still + 1 if now == last else 0
                last = now
            ticker = Ticker()
            await asyncio.sleep(0.05)
            start, ticks, seen = time.perf_counter(), len(ticker.gaps), []
            async for item in rpcs:
                if "MessageReceived" in item:
                    seen.append(item["MessageReceived"]["message"])
                    if len(seen) == COUNT:
                        break
            took = time.perf_counter() - start
            ticks_while_reading = len(ticker.gaps) - ticks
            gaps = ticker.stop()
            report(took=took, gap=max(gaps), ticks=ticks_while_reading, in_order=seen == list(range(COUNT)))
            room.close()

    asyncio.run(main())
    ''',
    # The program ends while the conversion thread packs its calls: the process ends cleanly all the same.
    "exit_while_packing": r'''
    pool = jv.JorvConnectionPool()
    room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
    values = [[str(i)] * 3_000_000 for i in range(3)]
    for value in values:
        room.send_rpc({"SendMessage": {"message": value}})
    del values
    report(sent=True)
    ''',
}


async def run_script(name, server, *args, after_report=None, on_line=None):
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", PRELUDE + textwrap.dedent(SCRIPTS[name]), str(server.port), *map(str, args),
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT,
        env=script_env())
    lines = []

    async def talk():
        while raw := await proc.stdout.readline():
            text = raw.decode(errors="replace").rstrip("\n")
            lines.append(text)
            if text.startswith("REPORT "):
                if after_report is not None:
                    await after_report()
                proc.stdin.write(b"go\n")
                await proc.stdin.drain()
            elif on_line is not None and await on_line(text):
                proc.stdin.write(b"go\n")
                await proc.stdin.drain()
        await proc.wait()

    try:
        await asyncio.wait_for(talk(), RUN_LIMIT)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        pytest.fail(f"{name} hung:\n" + "\n".join(lines)[-3000:])
    output = "\n".join(lines)
    assert proc.returncode == 0, output[-3000:]
    reports = [text for text in lines if text.startswith("REPORT ")]
    assert reports, output[-3000:]
    return json.loads(reports[-1][len("REPORT "):])


def skip_when_loaded():
    if UNDER_SANITIZER:
        pytest.skip("time bounds are for plain builds")
    if EMULATED:
        pytest.skip(EMULATED_REASON)
    if machine_loaded():
        pytest.skip(f"time bounds are for a machine at least half idle (load {os.getloadavg()[0]:.1f} on "
                    f"{len(os.sched_getaffinity(0))} processors)")


async def test_a_big_call_is_sent_or_refused_without_holding_the_loop(pair):
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        async def all_arrived():
            session = await server.wait_session(timeout=30)
            await server.wait_for(lambda: any(m.get("SendMessage", {}).get("message") == msgpack.packb("end")
                                              for m in session.messages), timeout=120)

        r = await run_script("big_calls", server, after_report=all_arrived)
        session = server.sessions[0]
    finally:
        server.close()
    # What arrived, in the order of the calls: those that fit, as msgpack packs them; nothing of the others.
    sent = [m["SendMessage"]["message"] for m in session.messages if "SendMessage" in m]
    assert len(sent) == 10
    assert sent[0] == msgpack.packb("x" * (LIMIT - 5))
    assert sent[1] == msgpack.packb([None] * (LIMIT - 5))
    assert sent[2] == msgpack.packb(list(range(1 << 16, (1 << 16) + 2_000_000)))
    assert sent[3] == msgpack.packb([None] * 2_000_000)
    assert sent[4:] == [msgpack.packb(v) for v in (0, 1, 2, 3, 4, "end")]
    for name in ("str", "nils", "ints", "ints_over", "object_late"):
        assert r[name]["error"] is None, r
    for name, what in (("str_over", "message"), ("user_data_over", "user_data"), ("nils_over", "message"),
                       ("two_strs_over", "message")):
        assert r[name]["error"] is not None and r[name]["error"].startswith(f"{what} of "), r
        assert r[name]["error"].endswith(f"bytes is larger than a room accepts ({LIMIT} bytes)"), r
    # A str's size is known before it is read; the others are refused where the packing passed the limit.
    assert r["str_over"]["error"] == f"message of {LIMIT + 1} bytes is larger than a room accepts ({LIMIT} bytes)"
    assert r["user_data_over"]["error"].startswith(f"user_data of {LIMIT + 1} bytes")
    skip_when_loaded()
    # A few milliseconds each; the lists of millions of items are packed on the conversion thread, which
    # leaves the loop its turns.
    for name in r:
        assert r[name]["took"] < 0.03 and r[name]["gap"] < 0.05, (name, r)


async def test_the_program_may_end_while_its_calls_are_packed(pair):
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        for _ in range(3):
            assert (await run_script("exit_while_packing", server))["sent"]
    finally:
        server.close()


async def test_a_backlog_read_with_async_for_lets_the_loop_run(pair):
    count = 60_000
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        async def send_all(text):
            if text != "joined":
                return False
            session = await server.wait_session(timeout=30)
            # One write of them all: the server's own loop sends them at its pace.
            session.send_message(b"".join(
                msgpack.packb({"MessageReceived": {"sender_peer_id": 7, "message": msgpack.packb(i)}})
                for i in range(count)), raw=True)
            return True

        r = await run_script("backlog", server, count, on_line=send_all)
    finally:
        server.close()
    assert r["in_order"], r
    # Before, every read completed inside the reader's step: the ticker never ran while the backlog was read.
    assert r["ticks"] >= 3, r
    skip_when_loaded()
    assert r["gap"] < 0.05, r


# ---- the bytes a call sends: what msgpack packs for the value, keys in the order of their UTF-8 bytes ----

def canonical(value):
    """The value as the room's JSON form of a call reads it: objects keyed in the order of their keys' UTF-8
    bytes, arrays as lists, and floats JSON cannot write as null."""
    if isinstance(value, dict):
        return {k: canonical(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


class Key(str):
    pass


INTS = [0, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1,
        -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63]
FLOATS = [0.0, -0.0, 1.0, 0.1, 1e-7, 1.5e20, 1e16, 5e-324, 1.7976931348623157e308, 123456789.123,
          math.nan, math.inf, -math.inf]
VALUES = [
    None, True, False, "", "a" * 31, "a" * 32, "a" * 255, "a" * 256, "a" * 65536, "héllo", "\U0001F600",
    INTS, FLOATS, tuple(INTS), [], {}, list(range(15)), list(range(16)), [None] * 65535, [None] * 65536,
    {"b": 1, "a": [1, {"d": 2, "c": 3}], "": None},
    {"z": 1, "é": 2, "\uffff": 3, "\U0001F600": 4, "Z": 5, "aa": 6, "a": 7},  # UTF-8 order, not UTF-16
    {str(i): i for i in range(20)}, {Key("k"): 1.5}, [True, 1, 1.0, "1"],
    [[[[]]]], [{}], ({"x": (1, 2)},),
]


def nested(levels):
    value = 0
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("form", ["message", "message array", "user_data", "user_data array"])
async def test_calls_send_what_msgpack_packs_for_their_value(pair, form):
    def call(value):
        return {"message": {"SendMessage": {"message": value, "peer_ids": [1]}},
                "message array": {"SendMessage": [[1], value]},
                "user_data": {"ChangeSelf": {"user_data": value, "tags": ["t"]}},
                "user_data array": {"ChangeSelf": [value, None, None]}}[form]

    import jorv_voice as jv
    from peers.tokens import token_for_port
    relaxed = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
    values = VALUES + [nested(125)]
    if form.startswith("user_data"):
        values.remove(None)  # a user data of None is no user data
    server = MediaServer(after_hello=[JOINED])
    await server.start(*pair)
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(server.port), parameters=relaxed)
            await asyncio.wait_for(room.joined(), 10)
            session = await server.wait_session()
            for value in values:
                room.send_rpc(call(value))
            # What the JSON form cannot carry is refused by the call, with the error the JSON form names.
            for value, error, text in ((nested(126), jv.JorvError, "invalid rpc format: recursion limit exceeded"),
                                       ({1: 2}, TypeError, "dict key must be str"),
                                       (b"x", TypeError, "'bytes' object cannot be converted"),
                                       (2**64, OverflowError, ""), (-2**63 - 1, OverflowError, ""),
                                       ("\ud800", UnicodeEncodeError, ""), ([1, object()], TypeError, "")):
                with pytest.raises(error, match=text or None):
                    room.send_rpc(call(value))
            await server.wait_for(lambda: len(session.messages) >= len(values), timeout=30)
            room.close()
    finally:
        server.close()
    kind, member = ("SendMessage", "message") if form.startswith("message") else ("ChangeSelf", "user_data")
    got = [m[kind][member] for m in session.messages]
    assert len(got) == len(values)
    for value, packed in zip(values, got):
        assert packed == msgpack.packb(canonical(value)), value
