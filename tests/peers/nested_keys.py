"""Values whose map keys are maps, nested D deep, sent to a room one by one on one of three paths, in a
process of its own (a value that blows up can take the memory and the time of the whole process):

    python nested_keys.py CERT KEY PATH [DEPTHS] [--timeout S]

PATH: "event" (a server event whose body is the value), "message" (a peer's message relayed by the server)
or "sealed" (a message sealed by another peer of a room joined with a cipher). DEPTHS: "1-1000" (the
default) or a list "1,10,26". Each value {K_D: nil}, with K_1 = {nil: nil} and K_d = {K_(d-1): nil}, is
followed by a marker event; the value counts as handled once the marker arrives, delivered or dropped. A
5 ms ticker runs on the loop meanwhile. Prints one JSON line:
    {"depths": {D: [seconds, "delivered"|"dropped"]}, "grown_mb": peak RSS growth, "worst_gap_ms": ...,
     "events_dropped": ..., "stuck": D or null}
"stuck" names a depth whose marker did not arrive within the time-out; the run ends there."""
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the tests' folder

import jorv_voice as jv  # noqa: E402
from peers.media_server import MediaServer  # noqa: E402
from peers.sealed_peer import Peer  # noqa: E402
from peers.tokens import token_for_port  # noqa: E402

RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
JOINED = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}


def nested_key_value(depth):
    """{K_depth: nil} packed, K_1 = {nil: nil}, K_d = {K_(d-1): nil}: 2 * depth + 3 bytes."""
    return b"\x81" * (depth + 1) + b"\xc0" * (depth + 2)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def parse_depths(text):
    if "-" in text:
        lo, hi = text.split("-")
        return list(range(int(lo), int(hi) + 1))
    return [int(d) for d in text.split(",")]


async def run(cert, key, path, depths, timeout):
    server = await MediaServer(after_hello=[JOINED]).start(cert, key)
    alice = Peer(b"hunter2", 0x11)
    cipher = jv.JorvCipher("hunter2") if path == "sealed" else None
    out = {"depths": {}, "stuck": None}
    try:
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for_port(server.port), parameters=RELAXED, cipher=cipher)
            rpcs = room.rpcs()
            await asyncio.wait_for(room.joined(), 30)
            session = await server.wait_session(timeout=30)
            if path == "sealed":
                session.send_message({"PeerJoined": {"peer_id": 7, "user_data": alice.user_data({"n": "a"})}})

            def send(depth):
                value = nested_key_value(depth)
                if path == "event":
                    session.send_message(b"\x81\xa2Ev" + value, raw=True)
                elif path == "message":
                    session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": value}})
                else:
                    session.send_message({"MessageReceived": {"sender_peer_id": 7,
                                                              "message": alice.message_packed(value)}})

            async def until_mark(i):
                got = "dropped"
                async for item in rpcs:
                    if "Mark" in item and item["Mark"]["i"] == i:
                        return got
                    if "Ev" in item or "MessageReceived" in item:
                        got = "delivered"

            # Warm-up: the paths' first use, and the baseline of the memory figures.
            session.send_message({"Mark": {"i": -1}})
            await asyncio.wait_for(until_mark(-1), 30)
            dropped_before = room.dump()["events_dropped"]
            try:
                with open("/proc/self/clear_refs", "w") as f:
                    f.write("5")  # the peak resident size starts again from the present one
            except OSError:
                pass
            base_kb = status_kb("VmRSS")

            last_tick, worst = [time.perf_counter()], [0.0]

            async def tick():
                while True:
                    await asyncio.sleep(0.005)
                    now = time.perf_counter()
                    worst[0] = max(worst[0], now - last_tick[0])
                    last_tick[0] = now

            ticker = asyncio.ensure_future(tick())
            for depth in depths:
                start = time.perf_counter()
                send(depth)
                session.send_message({"Mark": {"i": depth}})
                try:
                    got = await asyncio.wait_for(until_mark(depth), timeout)
                except asyncio.TimeoutError:
                    out["stuck"] = depth
                    break
                out["depths"][depth] = [round(time.perf_counter() - start, 4), got]
            now = time.perf_counter()
            worst[0] = max(worst[0], now - last_tick[0])
            ticker.cancel()
            out["grown_mb"] = round(max(0, status_kb("VmHWM") - base_kb) / 1024, 1)
            out["worst_gap_ms"] = round(worst[0] * 1000, 1)
            out["events_dropped"] = room.dump()["events_dropped"] - dropped_before
            room.close()
    finally:
        server.close()
    return out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    timeout = 10.0
    if "--timeout" in sys.argv:
        timeout = float(sys.argv[sys.argv.index("--timeout") + 1])
        args.remove(sys.argv[sys.argv.index("--timeout") + 1])
    cert, key, path = args[:3]
    depths = parse_depths(args[3] if len(args) > 3 else "1-1000")
    out = asyncio.run(run(cert, key, path, depths, timeout))
    print(json.dumps(out), flush=True)
    os._exit(0)  # a value stuck in the making is not waited for


if __name__ == "__main__":
    main()
