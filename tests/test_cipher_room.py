"""A room joined with a JorvCipher against the aioquic media server; the other peers' records are made and
checked with hashlib's PBKDF2 and cryptography's AES-GCM."""
import asyncio
import contextlib
import os

import msgpack
import numpy as np
import pytest

import jorv_voice as jv
from peers.clock import EMULATED
from peers.fixtures import RELAXED, next_event, pki, token_for  # noqa: F401  (pki: a shared fixture)
from peers.media_server import MediaServer
from peers.sealed_peer import Peer, open_own_user_data, open_own_voice

OWN_ID = 3


@pytest.fixture
async def server(pki):
    joined = {"Joined": {"own_peer_id": OWN_ID, "room_id": "r", "customer": "c"}}
    s = await MediaServer(after_hello=[joined]).start(*pki["good"])
    yield s
    s.close()


async def test_sealed_room(server):
    alice = Peer(b"hunter2", 0x11)     # same password
    mallory = Peer(b"other", 0x22)     # another password
    cipher = jv.JorvCipher("hunter2")
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), user_data={"nick": "me"}, parameters=RELAXED,
                              cipher=cipher)
        assert await asyncio.wait_for(room.joined(), 10) == (OWN_ID, "r", "c")
        session = await server.wait_session()
        rpcs = room.rpcs()

        # Our user data leaves sealed under a fresh salt, counter 1.
        salt, counter, plain = open_own_user_data(session.hello["Room"]["user_data"], b"hunter2")
        assert counter == 1 and msgpack.unpackb(plain) == {"nick": "me"}

        # Peers join: the one with our password is opened, the other is delivered without user data.
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": alice.user_data({"nick": "alice"})}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        session.send_message({"PeerJoined": {"peer_id": 8, "user_data": mallory.user_data({"nick": "m"})}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == []
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.PasswordMismatch
        assert cipher.peer_status(9) is jv.JorvCryptoPeerStatus.Unknown

        # A room event named like our own status change is passed on and forgets nobody.
        session.send_message({"RoomStatusChanged": {"message": "from server", "status": "joining"}})
        assert await next_event(rpcs, "RoomStatusChanged") == {"message": "from server", "status": "joining"}
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted

        # Messages: alice's opens; a replay of it is dropped, and alice stays verified.
        sealed = alice.message({"text": "hi"})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": sealed}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": sealed}})
        session.send_message({"MessageReceived": {"sender_peer_id": 7, "message": alice.message({"text": "2"})}})
        assert (await next_event(rpcs, "MessageReceived"))["message"] == {"text": "hi"}
        assert (await next_event(rpcs, "MessageReceived"))["message"] == {"text": "2"}
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.Encrypted

        # Voice from alice is opened before it reaches datagrams(); a forged one is dropped.
        body = msgpack.packb({1: 1, 2: 1800, 4: b"opus"}, use_bin_type=True)
        forged = bytearray(alice.voice(7, body))
        forged[-1] ^= 1
        session.send_datagram(bytes(forged))
        session.send_datagram(alice.voice(7, body))
        datagrams = room.datagrams()
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert got.peer_id == 7
        assert got.data[1:] == b"\x01\x07\x90" + body

        # Our voice leaves sealed under our salt.
        enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
        t = np.arange(48000 // 10) / 48000
        enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
        plain_dg = enc.pop()[0]
        room.send_datagram(plain_dg)
        await server.wait_for(lambda: session.datagrams)
        header, opened = open_own_voice(session.datagrams[0], b"hunter2", salt)
        assert header + opened == b"\x01" + msgpack.packb(OWN_ID) + plain_dg[3:]
        # Headers a receiver's codec refuses are not sealed either: 13 positions, channel 64, x = 2^31.
        for positions in ([[]] * 13, [[64]], [[1, 2**31]]):
            with pytest.raises(jv.JorvError, match="invalid format"):
                room.send_datagram(b"\x00\x01\x00" + msgpack.packb(positions) + body)

        # Mallory's password: her stored user data opens and a PeerChanged event is added; alice no longer
        # matches; our user data is sent again under a new salt.
        cipher.set_password(b"other")
        changed = await next_event(rpcs, "PeerChanged")
        assert changed == {"peer_id": 8, "user_data": {"nick": "m"}}
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.PasswordMismatch
        await server.wait_for(lambda: any("ChangeSelf" in m for m in session.messages))
        resent = next(m for m in session.messages if "ChangeSelf" in m)["ChangeSelf"]["user_data"]
        new_salt, counter, plain = open_own_user_data(resent, b"other")
        assert new_salt != salt and counter == 1 and msgpack.unpackb(plain) == {"nick": "me"}

        # A status change forgets every peer.
        room.close()
        await next_event(rpcs, "RoomStatusChanged")
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Unknown


async def test_hostile_server_cannot_replay_and_a_key_speaks_under_one_id(server):
    # The server keeps what it carried and plays it again: after a peer left and joined again, after a
    # reconnect it forces, and under another peer id. Each replay is refused, and a key is heard under the
    # one id that announced it last; the peer itself, counting on, is heard at once under whatever id it
    # comes back with, even while its old id is still shown.
    alice = Peer(b"hunter2", 0x11)
    cipher = jv.JorvCipher("hunter2")
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), user_data={"nick": "me"}, parameters=RELAXED,
                              cipher=cipher)
        assert await asyncio.wait_for(room.joined(), 10) == (OWN_ID, "r", "c")
        session = await server.wait_session()
        rpcs = room.rpcs()
        datagrams = room.datagrams()

        def voice(text):
            return msgpack.packb({1: 1, 2: 1800, 4: text}, use_bin_type=True)

        def say(session, sender, sealed):
            session.send_message({"MessageReceived": {"sender_peer_id": sender, "message": sealed}})

        async def heard():
            event = await next_event(rpcs, "MessageReceived")
            return event["sender_peer_id"], event["message"]["text"]

        async def next_voice():
            got = await asyncio.wait_for(datagrams.__anext__(), 10)
            return got.peer_id, got.data[1:]

        joined = alice.user_data({"nick": "alice"})
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": joined}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        captured = [alice.message({"text": f"old {i}"}) for i in range(5)]
        for sealed in captured:
            say(session, 7, sealed)
        for i in range(5):
            assert await heard() == (7, f"old {i}")
        captured_voice = alice.voice(7, voice(b"old"))
        session.send_datagram(captured_voice)
        assert await next_voice() == (7, b"\x01\x07\x90" + voice(b"old"))

        # Peer 7 "leaves" and "joins" again with the same record: it is announced, but nothing it said
        # before is new again.
        session.send_message({"PeerLeft": {"peer_id": 7}})
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": joined}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        for sealed in captured:
            say(session, 7, sealed)
        session.send_datagram(captured_voice)
        say(session, 7, alice.message({"text": "after rejoin"}))
        assert await heard() == (7, "after rejoin")
        session.send_datagram(alice.voice(7, voice(b"rejoin")))
        assert await next_voice() == (7, b"\x01\x07\x90" + voice(b"rejoin"))

        # Alice back as 8 while 7 is still shown (her own reconnect, before the server saw 7 go): 8 is heard at
        # once; 7's records are refused from then on, and nothing said as 7 is new as 8.
        moved = alice.user_data({"nick": "alice"})
        session.send_message({"PeerJoined": {"peer_id": 8, "user_data": moved}})
        assert (await next_event(rpcs, "PeerJoined")) == {"peer_id": 8, "user_data": {"nick": "alice"}}
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(7) is jv.JorvCryptoPeerStatus.PasswordMismatch
        say(session, 7, alice.message({"text": "as 7"}))
        session.send_datagram(alice.voice(7, voice(b"as 7")))
        for sealed in captured:
            say(session, 8, sealed)
        say(session, 8, alice.message({"text": "as 8"}))
        assert await heard() == (8, "as 8")
        session.send_datagram(alice.voice(8, voice(b"as 8")))
        assert await next_voice() == (8, b"\x01\x08\x90" + voice(b"as 8"))
        # 7's own record again takes nothing back; then the server sees 7 go.
        session.send_message({"PeerChanged": {"peer_id": 7, "user_data": joined}})
        session.send_message({"PeerLeft": {"peer_id": 7}})
        say(session, 8, alice.message({"text": "still 8"}))
        assert await heard() == (8, "still 8")
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Encrypted

        # A reconnect the server forces: the peers are announced again with their records as they stand,
        # and the old words are still old.
        session.close()
        assert (await next_event(rpcs, "RoomStatusChanged"))["status"] == "joining"
        second = await server.wait_session(1)
        assert (await next_event(rpcs, "RoomStatusChanged"))["status"] == "joined"
        latest = alice.user_data({"nick": "alice2"})
        for peer_id, user_data in ((8, moved), (8, latest)):
            second.send_message({"PeerJoined": {"peer_id": peer_id, "user_data": user_data}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice2"}
        # The older record once more is a step back: refused, and the peer stays verified.
        second.send_message({"PeerChanged": {"peer_id": 8, "user_data": moved}})
        for sealed in captured:
            say(second, 8, sealed)
        second.send_datagram(captured_voice)
        say(second, 8, alice.message({"text": "after reconnect"}))
        assert await heard() == (8, "after reconnect")
        assert cipher.peer_status(8) is jv.JorvCryptoPeerStatus.Encrypted
        second.send_datagram(alice.voice(8, voice(b"reconnect")))
        assert await next_voice() == (8, b"\x01\x08\x90" + voice(b"reconnect"))

        # Alice reconnects herself: she leaves as 8 and comes back as 9 with her counters going on.
        second.send_message({"PeerLeft": {"peer_id": 8}})
        second.send_message({"PeerJoined": {"peer_id": 9, "user_data": alice.user_data({"nick": "alice"})}})
        assert (await next_event(rpcs, "PeerJoined"))["user_data"] == {"nick": "alice"}
        assert cipher.peer_status(9) is jv.JorvCryptoPeerStatus.Encrypted
        say(second, 9, alice.message({"text": "back as 9"}))
        assert await heard() == (9, "back as 9")
        second.send_datagram(alice.voice(9, voice(b"as 9")))
        assert await next_voice() == (9, b"\x01\x09\x90" + voice(b"as 9"))

        # ...and once more, announced under 10 before the server tells that 9 has gone: 10 is heard at once,
        # and 9 no longer; 9 leaving later changes nothing for 10.
        second.send_message({"PeerJoined": {"peer_id": 10, "user_data": alice.user_data({"nick": "alice3"})}})
        assert (await next_event(rpcs, "PeerJoined")) == {"peer_id": 10, "user_data": {"nick": "alice3"}}
        assert cipher.peer_status(10) is jv.JorvCryptoPeerStatus.Encrypted
        assert cipher.peer_status(9) is jv.JorvCryptoPeerStatus.PasswordMismatch
        say(second, 9, alice.message({"text": "as 9 again"}))
        second.send_datagram(alice.voice(9, voice(b"as 9 again")))
        say(second, 10, alice.message({"text": "back as 10"}))
        assert await heard() == (10, "back as 10")
        second.send_datagram(alice.voice(10, voice(b"as 10")))
        assert await next_voice() == (10, b"\x01\x0a\x90" + voice(b"as 10"))
        second.send_message({"PeerLeft": {"peer_id": 9}})
        say(second, 10, alice.message({"text": "after 9 left"}))
        assert await heard() == (10, "after 9 left")
        assert cipher.peer_status(10) is jv.JorvCryptoPeerStatus.Encrypted


# ---- a room's streams end when the room ends, whatever is attached to it ----------------------------------

# Run in a process of its own: a stream that never ends hangs its reader. The program keeps its room (and
# so the cipher's link to it) and a socket of the room while it reads every stream to its end.
STREAMS_END = r'''
import asyncio, sys
import jorv_voice as jv
from peers.fixtures import RELAXED
from peers.tokens import token_for_port

PORT, CIPHER, END = int(sys.argv[1]), sys.argv[2], sys.argv[3]

async def main():
    pool = jv.JorvConnectionPool()
    cipher = {"none": None, "no password": jv.JorvCipher(), "password": jv.JorvCipher("hunter2")}[CIPHER]
    room = pool.join_room("gw.example", token_for_port(PORT), parameters=RELAXED, cipher=cipher)
    await asyncio.wait_for(room.joined(), 20)
    socket = room.create_socket(7)  # noqa: F841  (held to the end)

    async def to_the_end(stream):
        return [item async for item in stream]

    readers = {name: asyncio.ensure_future(to_the_end(getattr(room, name)()))
               for name in ("rpcs", "datagrams", "sockets")}
    await asyncio.sleep(0.1)
    if END == "close":
        room.close()
    else:
        pool.shutdown()
    done, _ = await asyncio.wait(readers.values(), timeout=15)
    print("ended:", sorted(name for name, task in readers.items() if task in done), flush=True)
    if readers["rpcs"] in done:
        statuses = [e["RoomStatusChanged"]["status"] for e in readers["rpcs"].result() if "RoomStatusChanged" in e]
        print("last status:", statuses[-1], flush=True)
    pool.shutdown()

asyncio.run(main())
'''


@pytest.mark.parametrize("cipher", ["none", "no password", "password"])
@pytest.mark.parametrize("end", ["close", "pool end"])
async def test_every_stream_of_a_room_ends_when_the_room_ends(server, cipher, end):
    import os
    import sys

    from peers.fixtures import script_env

    env = script_env()
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    proc = await asyncio.create_subprocess_exec(
        sys.executable, "-c", STREAMS_END, str(server.port), cipher, end, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT, env=env)
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), 60)
    except TimeoutError:
        proc.kill()
        out, _ = await proc.communicate()
    text = out.decode(errors="replace")
    assert "ended: ['datagrams', 'rpcs', 'sockets']" in text, text
    assert "last status: closed" in text, text
    assert proc.returncode == 0, text


# A cipher's seal makes user data larger than a message (the record carries the sender's salt): user data
# that fits as a message but not once sealed is refused by send_rpc, naming its sealed size, rather than taken
# and then dropped by the room where no one hears of it. (Only the refusals here: a value this large that fits
# would hold the loop, and the server on it, for seconds.)
async def test_user_data_the_seal_makes_too_large_is_refused_at_the_call(server):
    limit = 16 * 2**20 - 1024  # one frame of the other peers' room streams, less the event around it
    value = "x" * (limit - 5 - 50)  # packed: a str 32, 5 bytes of header; sealed as user data: 69 bytes more
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED, cipher=jv.JorvCipher("hunter2"))
        assert await asyncio.wait_for(room.joined(), 10) == (OWN_ID, "r", "c")
        with pytest.raises(jv.JorvError, match=rf"^user_data of {limit + 19} bytes is larger than a room "
                                               rf"accepts \({limit} bytes\)$"):
            room.send_rpc({"ChangeSelf": {"user_data": value}})
        room.send_rpc({"SendMessage": {"message": 1}})  # the only call that reaches the server
        session = await server.wait_session()
        await server.wait_for(lambda: len(session.messages) == 1)
        await asyncio.sleep(0.2)
        assert [list(m) for m in session.messages] == [["SendMessage"]]


# ---- a storm of new keys ----------------------------------------------------------------------------------

STORM_PEERS = 4000
# The storm's peer whose voice comes right behind its announcement.
STORM_LATE = 1000
# The load (the last minute's, per processor this process may use) up to which the voice's delays tell a
# fault apart: above it the talker's packets and our threads wait for a processor as long as the fault holds
# them. At 2.1, 4,000 peers' keys derived on the thread that hands the voice over delayed the talker's voice
# by up to 44-64 ms; derived off it, 4-5 ms.
STORM_LOAD = 3.0
# How much longer than before the storm the talker's voice may take from the server to the program (both
# read the machine's clock) while the room learns the storm's keys. The delay, not the gaps the program sees:
# the server, in Python, leaves gaps of its own between the talker's datagrams while it sends the storm.
STORM_DELAY_GROWTH = 0.025
# Under a sanitizer every event costs the pool thread several times as much: the storm still runs (its
# threads are checked), its delays are the sanitizer's.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def load_per_processor():
    return os.getloadavg()[0] / len(os.sched_getaffinity(0))


async def storm_of_new_keys(pki, password, peers=STORM_PEERS, late=STORM_LATE):
    """A room hears one peer talk while the server announces `peers` peers, each under a salt of its own.
    Returns the talker's voice as heard ((arrival, sent) per datagram, time.monotonic), the storm's start
    and end (its last peer's user data opened), the late peer's datagrams, the PeerJoined events in their
    order and the room's dump."""
    import time

    from peers.storm_server import FIRST_PEER, TALKER, StormServer, read_voice_body

    server = await StormServer.start(*pki["good"], peers=peers, password=password)
    heard, late_heard = [], []
    try:
        cipher = await asyncio.to_thread(jv.JorvCipher, password)
        async with jv.JorvConnectionPool() as pool:
            room = pool.join_room("gw.example", token_for(server), parameters=RELAXED, cipher=cipher)
            await asyncio.wait_for(room.joined(), 10)
            rpcs, datagrams = room.rpcs(), room.datagrams()

            async def listen():
                async for d in datagrams:
                    now = time.monotonic()
                    if d.peer_id == TALKER:
                        heard.append((now, read_voice_body(d.data[4:])[0]))
                    else:
                        late_heard.append((d.peer_id, d.data))

            listener = asyncio.ensure_future(listen())
            assert await server.command("talk") == ["talking"]
            await asyncio.sleep(1.0)  # the voice before the storm: what the load alone does
            start = time.monotonic()
            assert await server.command(f"storm {late}") == ["sent"]
            last = FIRST_PEER + peers - 1
            # The room has taken the storm in once the last peer is known; the program reads nothing meanwhile
            # (a reader of this many events would hold its loop, and the listener with it).
            while True:
                status = cipher.peer_status(last)
                if status != jv.JorvCryptoPeerStatus.Unknown:
                    break
                await asyncio.sleep(0.005)
            end = time.monotonic()
            await asyncio.sleep(0.2)
            assert await server.command("quiet") == ["quiet"]
            joined = []
            while len(joined) < peers + 1:
                item = await asyncio.wait_for(rpcs.__anext__(), 10)
                if "PeerJoined" in item:
                    joined.append(item["PeerJoined"])
                if len(joined) % 64 == 0:
                    await asyncio.sleep(0)
            if listener.done():
                listener.result()  # the listener's failure
            listener.cancel()
            return heard, start, end, late_heard, joined, room.dump()
    finally:
        await server.close()


def longest_gap(heard, start, end):
    """The longest time the talker went unheard from `start` to `end`."""
    times = [start] + [arrival for arrival, _ in heard if start < arrival < end] + [end]
    after = [arrival for arrival, _ in heard if arrival >= end]
    if after:
        times[-1] = after[0]
    return max(b - a for a, b in zip(times, times[1:]))


async def test_a_storm_of_new_keys_keeps_every_key_and_the_order(pki):
    # Every peer of the storm is opened and announced in its order, and the datagram a peer sends right behind
    # its announcement is opened under its key, though the key is only ready once the peers before it are.
    from peers.storm_server import FIRST_PEER, late_body

    heard, start, end, late_heard, joined, dump = await storm_of_new_keys(pki, "hunter2")
    assert [j["peer_id"] for j in joined] == [7] + list(range(FIRST_PEER, FIRST_PEER + STORM_PEERS))
    assert [j["user_data"] for j in joined[1:]] == [{"nick": f"p{i}"} for i in range(STORM_PEERS)]
    late_id = FIRST_PEER + STORM_LATE
    assert [(peer_id, data[1:]) for peer_id, data in late_heard] == [
        (late_id, b"\x01" + msgpack.packb(late_id) + b"\x90" + late_body(STORM_LATE))], dump
    assert dump["datagrams_invalid"] == 0


@pytest.mark.parametrize("password", ["hunter2", None])
async def test_a_storm_of_new_keys_holds_no_voice(pki, password):
    # The talker is heard as it talks while the room learns thousands of keys: deriving them holds up no one's
    # voice.
    if load_per_processor() > STORM_LOAD:
        pytest.skip(f"a load of {load_per_processor():.1f} per processor holds threads as long as the fault")
    heard, start, end, _, _, _ = await storm_of_new_keys(pki, password)
    before = max(arrival - sent for arrival, sent in heard if sent < start)
    during = max(arrival - sent for arrival, sent in heard if start <= sent <= max(end, start + 0.2))
    print(f"storm of {STORM_PEERS} peers: {end - start:.2f} s, longest voice delay {during * 1e3:.0f} ms "
          f"({before * 1e3:.0f} ms before), longest gap {longest_gap(heard, start, end) * 1e3:.0f} ms, "
          f"load {load_per_processor():.1f} per processor")
    if not SANITIZED:
        assert during <= before + STORM_DELAY_GROWTH, (during, before, load_per_processor())


ALICE, BOB = Peer(b"hunter2", 0x11), Peer(b"hunter2", 0x12)
VOICE_BODY = msgpack.packb({1: 1, 2: 1800, 4: b"opus"}, use_bin_type=True)


@contextlib.asynccontextmanager
async def hunter2_room(server):
    """A room joined with the cipher of "hunter2" (ALICE's and BOB's): the room, its server session and its
    datagram stream."""
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", token_for(server), parameters=RELAXED, cipher=jv.JorvCipher("hunter2"))
        await asyncio.wait_for(room.joined(), 10)
        yield room, await server.wait_session(), room.datagrams()


# The 2 s a datagram waits is the room's own clock, which emulation does not stretch: there, reading the
# announcement and deriving its key can take longer than the wait.
@pytest.mark.skipif(EMULATED, reason="under emulation the key can come after the datagram's 2 s wait")
async def test_a_datagram_waits_for_its_senders_key_for_a_while(server):
    # Sealed voice that overtakes its sender's announcement is opened once the announcement comes; voice of a
    # sender never announced is dropped after the wait and counted.
    async with hunter2_room(server) as (room, session, datagrams):
        session.send_datagram(BOB.voice(8, VOICE_BODY))
        session.send_datagram(ALICE.voice(7, VOICE_BODY))
        await asyncio.sleep(0.3)
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": ALICE.user_data({"nick": "alice"})}})
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert (got.peer_id, got.data[1:]) == (7, b"\x01\x07\x90" + VOICE_BODY)
        assert room.dump()["datagrams_invalid"] == 0
        await asyncio.sleep(2.2)
        session.send_datagram(ALICE.voice(7, VOICE_BODY))  # the room looks at what waits when something comes
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert (got.peer_id, room.dump()["datagrams_invalid"]) == (7, 1)


async def test_voice_still_waiting_for_a_key_when_the_room_ends_is_counted(server):
    # No key comes after the room's end: what still waits is counted with the voice the room could not read
    # before the room's counts are final.
    async with hunter2_room(server) as (room, session, datagrams):
        session.send_message({"PeerJoined": {"peer_id": 7, "user_data": ALICE.user_data({"nick": "alice"})}})
        session.send_datagram(ALICE.voice(7, VOICE_BODY))  # behind the announcement: waits for the key, then opens
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert got.peer_id == 7
        session.send_datagram(BOB.voice(8, VOICE_BODY))  # never announced
        session.send_datagram(ALICE.voice(7, VOICE_BODY))  # arrives after bob's, which waits by then
        got = await asyncio.wait_for(datagrams.__anext__(), 10)
        assert got.peer_id == 7 and room.dump()["datagrams_invalid"] == 0
        room.close()
        for _ in range(250):
            if room.dump()["counts_final"]:
                break
            await asyncio.sleep(0.02)
        dump = room.dump()
        assert dump["counts_final"] and dump["datagrams_invalid"] == 1, dump
