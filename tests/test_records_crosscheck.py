"""Our MessagePack records against an independent implementation (the msgpack package).

Records we write must unpack in msgpack to the expected structures (and match msgpack's own shortest
encoding byte for byte); records msgpack packs, in every form our readers accept, must read in ours."""
import json
import os
import random
import subprocess

import msgpack
import pytest

TOOLS = os.path.join(os.environ.get("JORV_BUILD_DIR", "build"), "brenn", "common")


def run_tool(commands, tool="brenn_common_records_tool"):
    lines = [f"{cmd} {arg.hex()}" for cmd, arg in commands]
    out = subprocess.run([os.path.join(TOOLS, tool)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True)
    results = out.stdout.splitlines()
    assert len(results) == len(commands)
    return results


def ok_bytes(line):
    assert line.startswith("ok "), line
    return bytes.fromhex(line[3:])


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


CALLS = [
    ('{"Ping":{"id":7}}', {"Ping": {"id": 7}}),
    ('{"Ping":[4294967295]}', {"Ping": {"id": 4294967295}}),
    ('{"SetChannelMasks":{"masks":[[0,3],[300,18446744073709551615]]}}',
     {"SetChannelMasks": {"masks": [[0, 3], [300, 18446744073709551615]], "reset": False}}),
    ('{"SetChannelMasks":[[],true]}', {"SetChannelMasks": {"masks": [], "reset": True}}),
    ('{"SendMessage":{"peer_ids":[1,300,70000],"message":{"text":"hi","n":[-1,-200,1.5,null,true]}}}',
     {"SendMessage": {"peer_ids": [1, 300, 70000], "message": {"text": "hi", "n": [-1, -200, 1.5, None, True]}}}),
    ('{"SendMessage":{"message":"x"}}', {"SendMessage": {"peer_ids": [], "message": "x"}}),
    ('{"ChangeSelf":{}}', {"ChangeSelf": {}}),
    ('{"ChangeSelf":{"parameters":{"z":1,"a":{"y":2,"b":[1.0]}},"tags":["a","b"],"user_data":[1,2]}}',
     {"ChangeSelf": {"user_data": [1, 2], "tags": ["a", "b"], "parameters": {"a": {"b": [1.0], "y": 2}, "z": 1}}}),
]


@pytest.mark.parametrize("text,expected", CALLS)
def test_calls_unpack_to_expected_structures(text, expected):
    (line,) = run_tool([("call", text.encode())])
    data = ok_bytes(line)
    assert unpack(data) == expected
    # Same structure, same key order, shortest forms: msgpack's own bytes.
    assert data == msgpack.packb(expected, use_bin_type=True)


def test_room_hello_unpacks_and_join_packs_user_data():
    auth = {
        "token": "t" * 40, "room_id": "room", "user_data": {"name": "ann", "n": [1, -1]},
        "parameters": {"b": 1, "a": {"k": None}, "__internal": {"allow_invalid_certificates": False}},
        "channel_masks": [[0, 1], [7, 2**63]],
        "positions": [{"x": {"bits": 24}, "y": {"bits": 0}, "z": {"bits": -32}, "channel": 3}],
        "platform_identifiers": ["linux", "py"],
    }
    hello_line, join_line, token_line = run_tool(
        [("hello", json.dumps(auth).encode()), ("join", json.dumps(auth).encode()), ("hello", b'"jwt"')])
    expected_room = {
        "token": auth["token"], "room_id": "room", "user_data": auth["user_data"],
        "parameters": {"__internal": {"allow_invalid_certificates": False}, "a": {"k": None}, "b": 1},
        "channel_masks": [[0, 1], [7, 2**63]],
        "positions": [{"x": {"bits": 24}, "y": {"bits": 0}, "z": {"bits": -32}, "channel": 3}],
        "platform_identifiers": ["linux", "py"],
    }
    data = ok_bytes(hello_line)
    assert unpack(data) == {"Room": expected_room}
    assert data == msgpack.packb({"Room": expected_room})

    joined = unpack(ok_bytes(join_line))["Room"]
    assert isinstance(joined["user_data"], bytes)
    assert unpack(joined["user_data"]) == auth["user_data"]
    assert token_line == "ok token jwt"

    (minimal,) = run_tool([("hello", b'{"token":"t"}')])
    assert ok_bytes(minimal) == bytes([0x81, 0xA4]) + b"Room" + bytes([0x81, 0xA5]) + b"token" + bytes([0xA1]) + b"t"


def test_socket_hello_round_trips_both_ways():
    rng = random.Random(4)
    cases = [(5, 0, 0), (2**53 - 1, -1, 300), (0, -(2**31), 2**31 - 1)]
    cases += [(rng.randrange(2**53), rng.randrange(-(2**31), 2**31), rng.randrange(-(2**31), 2**31)) for _ in range(40)]
    writes = run_tool([("uni-write", f"{a},{p},{l}".encode()) for a, p, l in cases])
    reads = []
    for (a, p, l), line in zip(cases, writes):
        data = ok_bytes(line)
        body = {"address": a, "priority": p, "label": l}
        assert unpack(data) == {"Socket": body}
        assert data == msgpack.packb({"Socket": body})
        # Forms msgpack writes that our reader accepts: other key order, indices, arrays, binary names.
        reads += [
            msgpack.packb({"Socket": {"label": l, "address": a, "priority": p, "extra": [{"x": None}, 1.5]}}),
            msgpack.packb({0: [a, p, l]}),
            msgpack.packb({b"Socket": {0: a, 1: p, 2: l}}, use_bin_type=True),
            msgpack.packb({"Socket": {b"address": a, b"priority": p, b"label": l}}, use_bin_type=True),
        ]
    results = run_tool([("uni-read", r) for r in reads])
    for i, line in enumerate(results):
        a, p, l = cases[i // 4]
        assert line == f"ok {a} {p} {l}", (reads[i].hex(), line)

    bad = run_tool([("uni-read", msgpack.packb({"Socket": [1, 2]})),
                    ("uni-read", msgpack.packb({"Socket": {"address": 1, "priority": 2**31, "label": 0}})),
                    ("uni-read", msgpack.packb({"Socket": {"address": -1, "priority": 0, "label": 0}}))])
    assert bad == ["err invalid length 2, expected struct HelloSocket with 3 elements",
                   "err invalid value: integer `2147483648`, expected i32",
                   "err invalid value: integer `-1`, expected u64"]


def test_hello_responses_packed_by_msgpack():
    frames = [
        msgpack.packb({"Ok": {}}), msgpack.packb({"Ok": []}), msgpack.packb({0: {"any": [1, {"deep": b"x"}]}}),
        msgpack.packb({"Rejected": {"message": "room is full"}}), msgpack.packb({1: ["room is full"]}),
        msgpack.packb({"Rejected": {"message": b"room is full"}}, use_bin_type=True),
        msgpack.packb({"Ok": {}, "Rejected": {}}), msgpack.packb({"Rejected": {}}), msgpack.packb("Ok"),
    ]
    assert run_tool([("response", f) for f in frames]) == [
        "ok Ok", "ok Ok", "ok Ok",
        "ok Rejected " + b"room is full".hex(), "ok Rejected " + b"room is full".hex(),
        "ok Rejected " + b"room is full".hex(),
        "err array had incorrect length, expected 2", "err missing field `message`",
        "err invalid type: unit variant, expected struct variant",
    ]


def random_datagram(rng):
    peer = rng.choice([0, 5, 2**32 - 1, rng.randrange(2**32)])
    positions = []
    for _ in range(rng.randrange(13)):
        pos = [rng.randrange(64)] + [rng.randrange(-(2**31), 2**31) for _ in range(3)]
        positions.append(pos[: rng.randrange(5)])
    if rng.random() < 0.3:
        return bytes([0]) + msgpack.packb(peer) + msgpack.packb(positions), (0, peer, positions, None)
    frame = {1: rng.randrange(2**32), 2: rng.randrange(2**32), 4: rng.randbytes(rng.choice([0, 3, 300, 70000]))}
    if rng.random() < 0.5:
        frame[3] = True
    if rng.random() < 0.3:
        frame[9] = {"skipped": [1, 2.5, None]}
    body = msgpack.packb(frame, use_bin_type=True)
    return bytes([1]) + msgpack.packb(peer) + msgpack.packb(positions) + body, (1, peer, positions, frame)


def normalise_positions(positions):
    out = []
    for p in positions:
        full = list(p) + [0] * (4 - len(p))
        n = 4 if full[3] else 3 if full[2] else 2 if full[1] else 1 if full[0] else 0
        out.append(full[:n])
    return out


def test_datagrams_packed_by_msgpack_decode_and_reencode():
    rng = random.Random(7)
    cases = [random_datagram(rng) for _ in range(60)]
    results = run_tool([("datagram", data) for data, _ in cases], tool="brenn_common_datagram_tool")
    for (data, (tag, peer, positions, frame)), line in zip(cases, results):
        out = ok_bytes(line)
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(out)
        values = list(unpacker)
        assert values[0] == tag
        assert values[1] == peer
        assert values[2] == normalise_positions(positions)
        if frame is None:
            assert len(values) == 3
            continue
        expected = {1: frame[1], 2: frame[2], 4: frame[4]}
        if frame.get(3):
            expected[3] = True
        assert values[3] == expected
        assert list(values[3].keys()) == sorted(expected.keys())


def random_value(rng, depth=0):
    kinds = ["int", "neg", "float", "str", "bytes", "nil", "bool", "ext"]
    if depth < 4:
        kinds += ["list", "map"]
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.choice([0, 127, 128, 255, 65535, 2**32, 2**64 - 1, rng.randrange(2**64)])
    if kind == "neg":
        return rng.choice([-1, -32, -33, -129, -(2**31), -(2**63), rng.randrange(-(2**63), 0)])
    if kind == "float":
        return rng.random()
    if kind == "str":
        return "x" * rng.choice([0, 31, 32, 300])
    if kind == "bytes":
        return rng.randbytes(rng.choice([0, 5, 256, 70000]))
    if kind == "nil":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "ext":
        return msgpack.ExtType(rng.randrange(128), rng.randbytes(rng.choice([1, 2, 4, 8, 16, 3, 300])))
    if kind == "list":
        return [random_value(rng, depth + 1) for _ in range(rng.choice([0, 2, 16]))]
    return {f"k{i}": random_value(rng, depth + 1) for i in range(rng.choice([0, 2, 16]))}


def test_frames_measured_like_msgpack():
    rng = random.Random(11)
    commands, expected = [], []
    for _ in range(60):
        packed = msgpack.packb(random_value(rng), use_bin_type=True)
        following = msgpack.packb(1)
        commands.append(("frame", packed + following))
        expected.append(f"ok {len(packed)}")
        cut = rng.randrange(1, len(packed)) if len(packed) > 1 else 0
        commands.append(("frame", packed[:cut]))
        expected.append("ok wait")
    assert run_tool(commands) == expected


def test_values_packed_by_msgpack_read_and_write_back_identically():
    rng = random.Random(13)
    commands, expected = [], []
    for _ in range(80):
        packed = msgpack.packb(random_value(rng), use_bin_type=True)
        commands.append(("value", packed + b"\xc0\xc0"))
        expected.append(f"ok {packed.hex()} 2")
    assert run_tool(commands) == expected
    deep = b"\x91" * 1023 + b"\x00"
    assert run_tool([("value", deep), ("value", b"\x91" + deep)]) == [f"ok {deep.hex()} 0", "err depth limit exceeded"]
