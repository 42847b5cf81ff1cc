"""Our WebTransport session layer and room opening (driven through brenn_client_session_tool) against an
aioquic media server on loopback."""
import asyncio
import platform

import msgpack
import pylsqpack
import pytest

from peers.certs import CertAuthority, write_pair
from peers.media_server import MediaServer, ok, rejected
from peers.session_tool import SessionTool


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    ca = CertAuthority()
    return {"ca": ca.write_pem(str(d)), "good": write_pair(str(d), "good", *ca.issue(["localhost", "127.0.0.1"]))}


@pytest.fixture
async def tool(pki):
    t = await SessionTool.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""})
    yield t
    await t.close()


@pytest.fixture
async def start_server(pki):
    servers = []

    async def start(**kwargs):
        s = await MediaServer(**kwargs).start(*pki["good"])
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.close()


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


async def test_room_opens_and_carries_calls_messages_and_datagrams(tool, start_server):
    extra = {"Joined": {"peer_id": 3}}
    server = await start_server(after_hello=[extra])
    line = await tool.open(server.url, "tok")
    assert line.split()[0] == "opened" and line.split()[2] == "0"
    session = await server.wait_session()

    # The CONNECT request on stream 0, field by field.
    assert session.session_stream == 0
    headers = dict(session.request_headers)
    assert headers[b":method"] == b"CONNECT" and headers[b":scheme"] == b"https"
    assert headers[b":authority"] == b"." and headers[b":protocol"] == b"webtransport"
    assert headers[b"origin"] == b"null"
    path, query = headers[b":path"].decode().split("?")
    assert path == "/"
    params = dict(p.split("=") for p in query.split("&"))
    assert params["api-version"] == "v2" and params["version"] == "2.1.0"
    assert params["platform"] == platform.machine() + "-linux" and len(params["uid"]) > 0
    assert [k for k, _ in session.request_headers] == [b":method", b":scheme", b":authority", b":path",
                                                     b":protocol", b"origin"]
    # The room stream: header 40 41 00, then the hello.
    assert bytes(session.raw_streams[4][:3]) == bytes([0x40, 0x41, 0x00])
    assert session.hello["Room"]["token"] == "tok"

    # A second message sent with the answer stays for the room client.
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb(extra)

    await tool.send("call_ping 7")
    assert await tool.expect("call_") == "call_ok"
    await server.wait_for(lambda: session.messages)
    assert session.messages == [{"Ping": {"id": 7}}]

    session.send_message({"Left": {"peer_id": 9}})
    assert unhex((await tool.expect("message ")).split()[1]) == msgpack.packb({"Left": {"peer_id": 9}})

    await tool.send("dgram 00" + b"voice".hex())
    assert await tool.expect("dgram_") == "dgram_ok"
    await server.wait_for(lambda: session.datagrams)
    assert session.datagrams == [b"voice"]
    session.send_datagram(b"back")
    assert unhex((await tool.expect("datagram ")).split()[1]) == b"\x00back"


async def test_session_uid_is_shared_by_every_session_of_a_process(tool, start_server):
    server = await start_server()
    for _ in range(2):
        assert (await tool.open(server.url)).startswith("opened")
    first, second = await server.wait_session(0), await server.wait_session(1)
    assert dict(first.request_headers)[b":path"] == dict(second.request_headers)[b":path"]
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 2"


CONNECT_FAILURES = [
    ({"connect_status": b"404"}, '"404"'),
    ({"connect_status": b"501"}, "server does not support api version"),
    ({"connect_status": b"2\xe9\""}, '"2\\xe9\\""'),
    ({"connect_status": None}, '"444"'),
    ({"connect_mode": "data_frame"}, '"444"'),
    ({"connect_mode": "finish"}, "not enough data in buffer"),
]


@pytest.mark.parametrize("kwargs,text", CONNECT_FAILURES)
async def test_connect_reply_failures(tool, start_server, kwargs, text):
    server = await start_server(**kwargs)
    assert await tool.open(server.url) == "open_error Connect " + text
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"


HELLO_FAILURES = [
    (lambda h: rejected("room is full"), "OpenRoomRejected open room was rejected: room is full"),
    (lambda h: "close", "InvalidServerHello unexpected end of file"),
    (lambda h: msgpack.packb({"Nope": {}}), "InvalidServerHello "),
]


@pytest.mark.parametrize("answer,text", HELLO_FAILURES)
async def test_room_hello_failures(tool, start_server, answer, text):
    server = await start_server(answer=answer)
    assert (await tool.open(server.url)).startswith("open_error " + text)
    await tool.send("entries")
    assert await tool.expect("entries") == "entries 0"


async def test_unreachable_server_fails_with_connect_error(tool):
    line = await tool.open("https://127.0.0.1:1", "tok")
    assert line.startswith("open_error Connect ")


async def test_shutdown_says_bye_and_refuses_later_attempts(tool, start_server):
    server = await start_server()
    assert (await tool.open(server.url)).startswith("opened")
    session = await server.wait_session()
    await tool.send("shutdown")
    await tool.expect("shutdown_done")
    await server.wait_for(lambda: session.terminated)
    assert session.terminated == (0, "bye")
