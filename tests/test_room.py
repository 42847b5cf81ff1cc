"""The C++ room client (through brenn_client_lib_room_tool) against an aioquic media server and an http.server
gateway on loopback: joining directly and through the gateway, events, calls, datagrams, sockets,
reconnects and the end of a room."""
import asyncio
import json

import msgpack
import pytest

from peers.room_gateway import Gateway
from peers.media_server import ok, rejected
from peers.room_tool import RoomTool, make_token
from peers.fixtures import pki, start_server  # noqa: F401  (shared fixtures)


@pytest.fixture
async def tool(pki):
    t = await RoomTool.start({"SSL_CERT_FILE": pki["ca"], "SSL_CERT_DIR": ""})
    yield t
    await t.close()


@pytest.fixture
def gateways(pki):
    made = []

    def make(reply):
        g = Gateway(reply).start(*pki["good"])
        made.append(g)
        return g

    yield make
    for g in made:
        g.close()


def direct_token(server, **extra):
    return make_token(aud="sfu", cid="customer", adr=server.url[len("https://"):], **extra)


def at(server):
    """How a failure to reach the server names it."""
    return f" (media server at {server.url[len('https://'):]})"


async def join(tool, token, gateway="-"):
    await tool.send(f"join {gateway} {json.dumps(token)}")
    await tool.expect("room ")


async def test_join_events_calls_datagrams_and_close(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    token = direct_token(server)
    await join(tool, token)
    assert await tool.expect("status joining") == "status joining initial connect"
    assert await tool.expect("status joined") == "status joined "
    session = await server.wait_session()
    assert token in json.dumps(session.hello, default=repr)

    session.send_message({"Joined": {"own_peer_id": 4, "room_id": "lobby", "customer": "c"}})
    assert json.loads((await tool.expect("rpc "))[4:]) == {
        "Joined": {"own_peer_id": 4, "room_id": "lobby", "customer": "c"}
    }
    await tool.send("peer?")
    assert await tool.expect("peer ") == "peer 4"

    # A call goes out as MessagePack on the room stream.
    await tool.send('rpc {"SendMessage":{"peer_ids":[7],"message":"hi"}}')
    await server.wait_for(lambda: session.messages)
    assert "SendMessage" in json.dumps(session.messages[0], default=repr)
    # A call that is no valid call reconnects with the JSON error text.
    # (kept last: see the reconnect test below)

    # A position update from peer 9 on channel 2 at the origin: in range of our (absent) positions.
    session.send_datagram(bytes([0, 9, 0x91, 0x91, 2]))
    line = await tool.expect("datagram ")
    peer, stream, mask, payload = line.split()[1:]
    assert (peer, stream, mask) == ("9", "0", str(1 << 2))
    # The whole payload, session prefix included.
    assert bytes.fromhex(payload) == bytes([session.session_id, 0, 9, 0x91, 0x91, 2])

    # Our own datagram reaches the server unchanged.
    await tool.send("datagram 00000091920105")
    await server.wait_for(lambda: session.datagrams)
    assert session.datagrams[0] == bytes([0, 0, 0x91, 0x92, 1, 5])

    await tool.send("close")
    assert await tool.expect("status closed") == "status closed room closed by user request"
    await asyncio.sleep(0.1)
    await tool.send("closed?")
    assert await tool.expect("closed ") == "closed yes"
    # Commands after the end vanish.
    await tool.send("close")
    await tool.send('rpc {"Ping":{"id":1}}')
    assert not [l for l in await tool.settle(0.3) if l.startswith("status")]


async def test_rejected_join_ends_the_room_at_once(tool, start_server):
    server = await start_server(answer=lambda hello: rejected("nope"))
    await join(tool, direct_token(server))
    await tool.expect("status joining initial connect")
    assert await tool.expect("status closed") == "status closed open room was rejected: nope"


async def test_token_rejected_without_gateway(tool):
    await join(tool, make_token(aud="sfu"))
    await tool.expect("status joining initial connect")
    assert await tool.expect("status closed") == "status closed token got rejected"


async def test_gateway_exchange(tool, start_server, gateways):
    server = await start_server(answer=lambda hello: ok())
    fresh = direct_token(server)
    gw = gateways(lambda request: (500, {"jsonrpc": "2.0", "id": 1, "result": {"token": fresh}}))
    old = make_token()
    await join(tool, old, gw.url)
    assert await tool.expect("status joined") == "status joined "
    request = gw.requests[0]
    assert request.path == "/connect"
    assert request.headers["Authorization"] == "Bearer " + old
    assert request.headers["Content-Type"] == "application/json"
    assert request.headers["User-Agent"] == "brenn-client-lib/2.1.0"
    assert request.body == b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'
    session = await server.wait_session()
    assert fresh in json.dumps(session.hello, default=repr)


@pytest.mark.parametrize(
    "status,body,text",
    [
        (200, {"error": {"message": "expired"}}, "expired"),
        (200, {"error": None, "result": {"token": "x"}}, "response is not valid"),
        (200, b'{"result":{"token":"x"}} tail', None),
        (302, b"", "gateway returned invalid json; HTTP status 302 and a body that is not JSON "
                   "(EOF while parsing a value at line 1 column 0)"),
        (503, b"<html>busy</html>", "gateway returned invalid json; HTTP status 503 and a body that is not JSON "
                                    "(expected value at line 1 column 1)"),
    ],
)
async def test_gateway_failures_end_the_first_connection(tool, gateways, status, body, text):
    gw = gateways(lambda request: (status, body))
    await join(tool, make_token(), gw.url)
    await tool.expect("status joining initial connect")
    closed = await tool.expect("status closed")
    if text is not None:
        assert closed == "status closed " + text
    else:
        assert closed.startswith("status closed gateway returned invalid json; ")


async def test_gateway_returning_the_same_token_is_retried(tool, gateways):
    old = make_token()
    gw = gateways(lambda request: (200, {"result": {"token": old}}))
    await join(tool, old, gw.url)
    assert await tool.expect("status joining received") == "status joining received similar token"
    assert await tool.expect("status joining received") == "status joining received similar token"
    assert await tool.expect("status closed") == "status closed received similar token"
    assert len(gw.requests) == 3


async def test_lost_connection_and_bad_input_reconnect(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    await join(tool, direct_token(server))
    await tool.expect("status joining initial connect")
    await tool.expect("status joined")
    first = await server.wait_session()

    # A datagram the room cannot read is dropped; a room message that is no MessagePack value ends the
    # connection, and the room connects again.
    first.send_datagram(bytes([0, 9, 0x90, 0xC1]))
    first.send_message(b"\xc1", raw=True)
    line = await tool.expect("status joining")
    assert "datagram" not in line
    await tool.expect("status joined")
    second = await server.wait_session(1)

    # An RPC text that is no valid call does the same with the JSON error text.
    await tool.send('rpc {"Nope":1}')
    assert (await tool.expect("status joining")).startswith("status joining unknown variant `Nope`")
    await tool.expect("status joined")
    third = await server.wait_session(2)

    # The server closing the connection is a lost connection.
    third.close()
    lost = await tool.expect("status joining")
    assert lost == "status joining connection lost"
    await tool.expect("status joined")
    assert second is not third


async def test_sockets(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    await join(tool, direct_token(server))
    await tool.expect("status joined")
    session = await server.wait_session()

    # A reliable socket to peer 7: its stream carries the hello and the messages.
    await tool.send("socket r 7 1 0 0")
    assert await tool.expect("socket ") == "socket 0"
    await tool.send("send 0 zeros:10485761")
    assert await tool.expect("send") == "send-error message can be at most 10485760 bytes long"
    await tool.send("send 0 616263")
    assert await tool.expect("sent") == "sent"
    await tool.send("send 0 ")
    await tool.expect("sent")
    await tool.send("sclose 0")
    await tool.expect("sclosed")
    await tool.send("send 0 00")
    assert await tool.expect("send") == "send-error socket closed"
    await server.wait_for(lambda: session.sockets and list(session.sockets.values())[0].ended)
    stream = list(session.sockets.values())[0]
    hello, messages, rest = stream.parse()
    assert rest == b""
    assert messages == [b"abc", b""]

    # A datagram of a socket the peer opened makes an inbound socket.
    address = (1 << 1) | (1 << 5)  # peer 1, port 1, flag clear
    session.send_datagram(bytes([2]) + msgpack.packb(address) + bytes([0, 0]) + b"ping")
    line = await tool.expect("socketmsg ")
    _, n, direction, remote, payload = line.split()
    assert (direction, remote, bytes.fromhex(payload)) == ("in", "1", b"ping")
    await tool.send(f"info {n}")
    assert (await tool.expect("info ")).endswith("unreliable in")

    # A socket stream the peer opens arrives message by message; an empty message too.
    session.open_socket({"address": address, "priority": 0, "label": 0}, [b"one", b""])
    got = [await tool.expect("socketmsg "), await tool.expect("socketmsg ")]
    assert [bytes.fromhex(l.split()[4]) if len(l.split()) > 4 else b"" for l in got] == [b"one", b""]


@pytest.mark.parametrize("end", ["close", "drop"])
async def test_calls_and_socket_messages_sent_right_before_the_end_arrive_before_the_bye(tool, start_server, end):
    server = await start_server(answer=lambda hello: ok())
    await join(tool, direct_token(server))
    await tool.expect("status joined")
    session = await server.wait_session()
    await tool.send("socket r 7 1 0 0")
    await tool.expect("socket ")
    lines = [f'rpc {{"SendMessage":{{"peer_ids":[7],"message":"m{i}"}}}}' for i in range(200)]
    lines += [f"send 0 {bytes([i]).hex() * 1000}" for i in range(20)]
    await tool.send("\n".join(lines + [end]))
    await server.wait_for(lambda: session.terminated is not None)
    assert session.terminated == (0, "bye")
    arrived = session.at_termination
    assert (arrived["calls"], arrived["room_ended"], list(arrived["sockets"].values())) == (200, True, [(20, True)])


async def test_close_cancels_a_hanging_connect(tool, start_server):
    server = await start_server(answer=lambda hello: "silent")
    await join(tool, direct_token(server))
    await server.wait_session()
    started = asyncio.get_running_loop().time()
    await tool.send("close")
    assert await tool.expect("status closed", timeout=3.0) == "status closed room closed by user request"
    assert asyncio.get_running_loop().time() - started < 3.0


async def test_calls_while_connecting_are_discarded_and_timeouts_retried(tool, start_server):
    hellos = []

    def answer(hello):
        hellos.append(hello)
        return "silent" if len(hellos) == 1 else ok()

    server = await start_server(answer=answer)
    await join(tool, direct_token(server))
    await server.wait_session()
    await tool.send('rpc {"Ping":{"id":5}}')
    assert await tool.expect("status joining connect", timeout=8.0) == "status joining connect timeout" + at(server)
    await tool.expect("status joined")
    second = await server.wait_session(1)
    await tool.send('rpc {"Ping":{"id":6}}')
    await server.wait_for(lambda: second.messages)
    await asyncio.sleep(0.2)
    assert json.dumps(second.messages).count("Ping") == 1 and "6" in json.dumps(second.messages)


async def test_dropping_the_room_abandons_it(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    await join(tool, direct_token(server))
    await tool.expect("status joined")
    await tool.send("drop")
    assert await tool.expect("log brenn_client_lib::room DEBUG room closed") == (
        "log brenn_client_lib::room DEBUG room closed; Abandoned"
    )
    assert not [l for l in await tool.settle(0.3) if l.startswith("status closed")]


async def test_first_connection_gives_up_after_three_timeouts(tool, start_server):
    server = await start_server(answer=lambda hello: "silent")
    await join(tool, direct_token(server))
    await tool.expect("status joining initial connect")
    for _ in range(2):
        assert await tool.expect("status joining", timeout=8.0) == "status joining connect timeout" + at(server)
    assert await tool.expect("status closed", timeout=8.0) == "status closed connect timeout" + at(server)
    assert len([s for s in server.sessions if s.hello is not None]) == 3


async def test_join_record_and_user_data_resend(tool, start_server):
    server = await start_server(answer=lambda hello: ok())
    authorization = {
        "token": direct_token(server),
        "room_id": "lobby",
        "user_data": {"name": "a"},
        "parameters": {"__internal": {"allow_invalid_certificates": False}, "x": 1},
        "channel_masks": [[0, 5], [3, 1]],
        "positions": [],
        "platform_identifiers": ["p"],
    }
    await tool.send(f"join - {json.dumps(authorization)}")
    await tool.expect("status joined")
    session = await server.wait_session()
    room = session.hello["Room"]
    packed = msgpack.packb({"name": "a"})
    # Per-peer masks are dropped at every connect, "__internal" never reaches the server, user data is packed.
    assert room["channel_masks"] == [[0, 5]]
    assert room["parameters"] == {"x": 1}
    assert room["room_id"] == "lobby"
    assert room["user_data"] == packed

    await tool.send("stats")
    assert (await tool.expect("stats ")) != "stats none"
    await tool.send("address")
    assert (await tool.expect("address ")) == "address " + server.url

    # A resend request sends the own user data again as a change of the peer itself.
    await tool.send("resend")
    await server.wait_for(lambda: session.messages)
    assert "ChangeSelf" in json.dumps(session.messages[0], default=repr)
    assert packed in msgpack.packb(session.messages[0])


async def test_close_cancels_a_gateway_request(tool, gateways):
    import time

    gw = gateways(lambda request: (time.sleep(3), (200, {"result": {"token": "x"}}))[1])
    await join(tool, make_token(), gw.url)
    await tool.expect("log brenn_client_lib::gateway DEBUG requesting token")
    started = asyncio.get_running_loop().time()
    await tool.send("close")
    assert await tool.expect("status closed", timeout=2.5) == "status closed room closed by user request"
    assert asyncio.get_running_loop().time() - started < 2.5


async def test_reconnecting_gives_up_after_three_lasting_failures(tool, start_server):
    answers = [ok()]

    server = await start_server(answer=lambda hello: answers[0])
    await join(tool, direct_token(server))
    await tool.expect("status joining initial connect")
    await tool.expect("status joined")
    session = await server.wait_session()
    answers[0] = rejected("full")
    session.close()
    assert await tool.expect("status joining") == "status joining connection lost"
    for _ in range(2):
        assert await tool.expect("status joining") == "status joining open room was rejected: full"
    assert await tool.expect("status closed") == "status closed open room was rejected: full"
