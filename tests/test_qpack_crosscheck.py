"""Header blocks of our HTTP/3 layer against an independent QPACK implementation (pylsqpack).

Blocks we encode must decode in pylsqpack to the same fields, and blocks pylsqpack encodes with the static
table only (Huffman-coded strings included) must decode in ours."""
import os
import random
import subprocess

import pylsqpack
import pytest

TOOL = os.path.join(os.environ.get("JORV_BUILD_DIR", "build"), "brenn", "common", "brenn_common_qpack_tool")

STATUS_AND_METHODS = [
    [(b":status", s)] for s in (b"200", b"400", b"421", b"501", b"103", b"999")
] + [
    [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
     (b":path", b"/?api-version=v2&version=2.1.0&uid=abc"), (b":protocol", b"webtransport"), (b"origin", b"null")],
    [(b":method", b"GET"), (b":path", b"/"), (b"user-agent", b"x" * 300), (b"set-cookie", b"a=1"), (b"set-cookie", b"b=2")],
]


def run_tool(mode, lines):
    out = subprocess.run([TOOL, mode], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return out.stdout.splitlines()


def pairs_to_line(headers):
    return " ".join(f"{n.hex()}:{v.hex()}" for n, v in headers)


def parse_ok(line):
    assert line.startswith("ok"), line
    return [tuple(bytes.fromhex(x) for x in item.split(":")) for item in line.split()[1:]]


PSEUDO_ORDER = [b":method", b":scheme", b":authority", b":path", b":protocol", b":status"]


def canonical(headers):
    """The order our decoded form keeps: pseudo-headers in their fixed order, then every value of a name
    at the place where the name first appeared."""
    pseudo = sorted((h for h in headers if h[0].startswith(b":")), key=lambda h: PSEUDO_ORDER.index(h[0]))
    grouped = {}
    for name, value in headers:
        if not name.startswith(b":"):
            grouped.setdefault(name, []).append(value)
    return pseudo + [(n, v) for n, values in grouped.items() for v in values]


def lsqpack_encode(headers):
    encoder = pylsqpack.Encoder()
    encoder.apply_settings(max_table_capacity=0, blocked_streams=0)
    control, block = encoder.encode(0, headers)
    assert control == b""  # nothing may need a dynamic table
    return block


def random_headers(rng):
    value_bytes = [9] + list(range(0x20, 0x7F)) + list(range(0x80, 0x100))
    name_chars = b"abcdefghijklmnopqrstuvwxyz0123456789-_.!#$%&'*+^`|~"
    headers = [(b":status", b"200")] if rng.random() < 0.3 else []
    for _ in range(rng.randint(0, 6)):
        if rng.random() < 0.5:
            name = bytes(rng.choice(name_chars) for _ in range(rng.randint(1, 20)))
        else:
            name = rng.choice([b"content-type", b"cache-control", b"origin", b"server", b"x-frame-options"])
        value = bytes(rng.choice(value_bytes) for _ in range(rng.randint(0, 40)))
        headers.append((name, value))
    return headers


def test_ours_decoded_by_lsqpack():
    # lsqpack refuses an empty field section, which we (like the format) allow: leave those out here.
    cases = STATUS_AND_METHODS + [h for h in (random_headers(random.Random(seed)) for seed in range(200)) if h]
    encoded = run_tool("encode", [pairs_to_line(h) for h in cases])
    for headers, hex_block in zip(cases, encoded):
        decoder = pylsqpack.Decoder(0, 0)
        _, decoded = decoder.feed_header(0, bytes.fromhex(hex_block))
        assert decoded == canonical(headers)


def test_lsqpack_decoded_by_ours():
    cases = STATUS_AND_METHODS + [random_headers(random.Random(1000 + seed)) for seed in range(300)]
    blocks = [lsqpack_encode(h) for h in cases]
    # lsqpack Huffman-codes strings whenever that is shorter, so this covers our Huffman decoder too.
    decoded = run_tool("decode", [b.hex() for b in blocks])
    for headers, line in zip(cases, decoded):
        assert parse_ok(line) == canonical(headers)


def test_static_table_matches_lsqpack():
    """Every entry of our static table is encoded by lsqpack as an indexed line with our index."""
    blocks = run_tool("encode", [pairs_to_line([(b"x-probe", b"1")])])
    assert blocks  # the tool runs
    for index, (name, value) in enumerate(static_entries()):
        block = lsqpack_encode([(name, value)])
        if index < 63:
            assert block[2:] == bytes([0xC0 | index]), (index, name, value, block.hex())
        else:
            assert block[2:] == bytes([0xFF, index - 63]), (index, name, value, block.hex())


def static_entries():
    # Our table, read back through the codec: the block FF xx / C0|i decodes entry i.
    lines = [bytes([0, 0, 0xC0 | i]).hex() if i < 63 else bytes([0, 0, 0xFF, i - 63]).hex() for i in range(99)]
    return [parse_ok(line)[0] for line in run_tool("decode", lines)]


@pytest.mark.parametrize("block, error", [
    ("0000ff24", "malformed"),
    ("0100", "not supported"),
    ("00", "unexpected end"),
    ("00008f", "not supported"),
])
def test_error_texts(block, error):
    assert run_tool("decode", [block]) == [f"error {error}"]
