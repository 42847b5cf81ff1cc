"""Several threads on the module at once. Each case is a small script run in a subprocess, whose threads
use shared objects, or change an argument while the module reads it, for a bounded number of rounds; the
case fails when the script dies on a signal, hangs, or finds a torn value. Changing an argument under a call
may end that call in a clear error (ALLOWED below), never in a crash.

The cases mean most on a free-threaded interpreter (`make test-ft`: the scripts inherit PYTHON_GIL=0 and
check that importing the module left the GIL off); on the normal interpreter they run the same code
serialised by the GIL. The room cases need the media-server peer (aioquic): it runs in a process of its own on an
interpreter that has it (this one, JORV_PEER_PYTHON, or .venv)."""
import concurrent.futures
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from peers.signatures import peer_python

RUN_LIMIT = 120  # seconds one script may take
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = r'''
import asyncio, json, random, sys, threading, time
import jorv_voice as jv

if hasattr(sys, "_is_gil_enabled"):
    import sysconfig
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        assert not sys._is_gil_enabled(), "importing jorv_voice turned the GIL on"

# Errors a call may end in when its argument changes under it.
ALLOWED = (TypeError, ValueError, OverflowError, BufferError, RuntimeError, jv.JorvError)
ROUNDS = 4000  # rounds of each thread; SECONDS bounds a slow run
SECONDS = 3.0

def run_threads(count, work):
    """Runs work(index, rounds) on `count` threads started together; re-raises the first failure."""
    failures = []
    start = threading.Barrier(count)
    def body(i):
        try:
            start.wait()
            end = time.monotonic() + SECONDS
            work(i, lambda: _rounds(end))
        except BaseException as e:
            failures.append(e)
    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    if failures:
        raise failures[0]

def _rounds(end):
    for n in range(ROUNDS):
        if time.monotonic() > end:
            return
        yield n

class Mutators:
    """Threads that call change() until stopped, while the test's own thread uses the object."""
    def __init__(self, count, change):
        self.stop = threading.Event()
        self.failures = []
        def body(i):
            try:
                while not self.stop.is_set():
                    change(i)
            except BaseException as e:
                self.failures.append(e)
        self.threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    def __enter__(self):
        for t in self.threads: t.start()
        return self
    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads: t.join()
        if self.failures and exc[0] is None:
            raise self.failures[0]

def rounds():
    return _rounds(time.monotonic() + SECONDS)

def room_without_server(pool):
    """A room still connecting (to a port nobody answers): its calls are read and queued."""
    claims = {"uid": "u", "rid": "r", "cid": "c", "adr": "127.0.0.1:9", "aud": "sfu"}
    return pool.join_room("gw.example", jv.JorvTokenGenerator.generate().sign(json.dumps(claims)))
'''

CASES = {
    # The samples list changes (items replaced, list grown and shrunk) while the encoder reads it.
    "encoder_push_list_changed": r'''
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
samples = [0.1] * 240  # short: each change more likely meets the item being read
def change(i):
    r = random.random()
    try:
        if i % 4:
            for _ in range(8):  # the floats they replace are freed
                samples[random.randrange(len(samples))] = r * 0.5
        elif len(samples) < 480:
            samples.extend([r * 0.25, r * 0.125])
        else:
            del samples[:240]
    except (IndexError, ValueError):
        pass  # emptied by another thread
ROUNDS = 20000
with Mutators(8, change):
    for _ in rounds():
        try:
            enc.push(samples)
        except ALLOWED:
            pass
        while enc.pop() is not None:
            pass
''',
    # A room message whose nested list and dict change while the room converts it; also join_room's
    # user_data, parameters and authorization, which go through the same conversion.
    "send_rpc_value_changed": r'''
shared = [1.5, "x", {"k": [1, 2]}]
inner = {"a": 1}
def change(i):
    r = random.random()
    if i % 2:
        shared.append({"n": r, "l": [r, r]})
        if len(shared) > 50:
            del shared[:25]
        try:
            for _ in range(4):  # the items they replace are freed
                shared[random.randrange(len(shared))] = [r, str(r)]
        except (IndexError, ValueError):
            pass  # emptied by other threads
    else:
        inner[str(r)] = [r]
        if len(inner) > 50:
            inner.clear()
ROUNDS = 30000  # calls are quick: more of them meet the other threads' changes
async def main():
    pool = jv.JorvConnectionPool()
    room = room_without_server(pool)
    with Mutators(8, change):
        for n in rounds():
            try:
                room.send_rpc({"SendMessage": {"message": {"v": shared, "w": inner}}})
                if n % 50 == 0:
                    pool.join_room("gw.example", "a.b.c", user_data={"v": shared}, parameters={"w": inner}).close()
                    pool.join_room("gw.example", authorization={"token": "a.b.c", "v": shared}).close()
            except ALLOWED:
                pass
    room.close()
    pool.shutdown()
asyncio.run(main())
''',
    # A message too big for the calling thread to pack, whose lists and dicts change while the module's
    # conversion thread packs it (after send_rpc returned), their items freed as they are replaced.
    "send_rpc_big_value_changed": r'''
big = [None] * 300_000 + [[1, "x"] for _ in range(1000)]
inner = {"a": [1.5]}
big.append(inner)
def change(i):
    r = random.random()
    if i % 2:
        for _ in range(8):
            k = random.randrange(len(big))
            big[k] = [r, str(r)] if k % 3 else {"r": r}
        if random.random() < 0.01:
            del big[-100:]
            big.extend([r] * 100)
    else:
        inner[str(r)] = [r]
        if len(inner) > 50:
            inner.clear()
ROUNDS = 300  # each call hands the conversion thread 300,000 items
async def main():
    pool = jv.JorvConnectionPool()
    room = room_without_server(pool)
    with Mutators(4, change):
        for n in rounds():
            try:
                room.send_rpc({"SendMessage": {"message": {"big": big, "n": n}}})
            except ALLOWED:
                pass
    room.close()
    pool.shutdown()
asyncio.run(main())
''',
    # The channel-mask dict changes while the room reads it (and join_room's channel_masks).
    "set_channel_masks_dict_changed": r'''
masks = {1000 + i: i * 3 for i in range(64)}
def change(i):
    # Keys and values beyond the small ints: each is an object of its own, freed when it leaves the dict.
    k = 1000 + random.randrange(4096)
    if k % 3:
        masks[k] = random.randrange(1 << 40)
    else:
        masks.pop(k, None)
    if len(masks) > 300:
        masks.clear()  # and the dict's tables are made anew as it grows
async def main():
    pool = jv.JorvConnectionPool()
    room = room_without_server(pool)
    with Mutators(4, change):
        for n in rounds():
            try:
                room.set_channel_masks(masks, reset=bool(n % 2))
                if n % 100 == 0:
                    pool.join_room("gw.example", "a.b.c", channel_masks=masks).close()
            except ALLOWED:
                pass
    room.close()
    pool.shutdown()
asyncio.run(main())
''',
    # The password bytearray is resized (freeing its storage) while the cipher copies it.
    "set_password_bytearray_resized": r'''
password = bytearray(b"p" * 4096)
cipher = jv.JorvCipher()
def change(i):
    try:
        if len(password) > 2_000_000:
            del password[4096:]
        else:
            password.extend(b"q" * 400_000)
    except BufferError:
        pass  # held by the cipher's copy: the resize waits for the next round
# One resizing thread: on 3.13t a bytearray resized from two threads at once breaks by itself.
with Mutators(1, change):
    for _ in rounds():
        try:
            cipher.set_password(password)
        except ALLOWED:
            pass
    for _ in rounds():
        try:
            jv.JorvCipher(password)
        except ALLOWED:
            pass
''',
    # One config object read and written from 16 threads; encoders made from it. Every value read is one
    # that some thread wrote.
    "shared_config_16_threads": r'''
config = jv.JorvAudioEncoderConfig.voice_mono(48000)
bitrates = [16000 + 1000 * i for i in range(16)]
rates = [8000, 16000, 24000, 48000]
def work(i, rounds):
    for n in rounds():
        try:
            config.bitrate_bps = bitrates[i]
            config.sample_rate = rates[(i + n) % 4]
            assert config.bitrate_bps in bitrates or config.bitrate_bps == 32000
            assert config.sample_rate in rates
            copy_rate = jv.JorvEncoder(config).sample_rate if n % 20 == 0 else rates[0]
            assert copy_rate in rates, copy_rate
        except ALLOWED as e:
            assert "borrow" in str(e).lower() or not isinstance(e, RuntimeError), e
run_threads(16, work)
decoder_config = jv.JorvAudioDecoderConfig(48000, False) if hasattr(jv, "JorvAudioDecoderConfig") else None
def work_decoder(i, rounds):
    for n in rounds():
        try:
            decoder_config.stereo = bool(i % 2)
            assert decoder_config.sample_rate == 48000
            jv.JorvDecoder(decoder_config)
        except ALLOWED as e:
            assert "borrow" in str(e).lower() or not isinstance(e, RuntimeError), e
run_threads(16, work_decoder)
''',
    # Shared ciphers: passwords set from several threads while other threads read peer status.
    "shared_ciphers": r'''
ciphers = [jv.JorvCipher("start"), jv.JorvCipher(None), jv.JorvCipher(b"bytes")]
passwords = ["one", b"two", bytearray(b"three"), [1, 2, 3], None]
def work(i, rounds):
    for n in rounds():
        c = ciphers[(i + n) % len(ciphers)]
        try:
            if i % 2:
                c.set_password(passwords[(i * 7 + n) % len(passwords)])
            else:
                c.peer_status(n % 8)
        except ALLOWED as e:
            assert "borrow" in str(e).lower() or not isinstance(e, RuntimeError), e
ROUNDS = 200  # each password is derived with a slow key function
run_threads(8, work)
''',
    # The pipeline of a running encoder is edited from other threads; update_apm_playback reads a list
    # that a further thread changes.
    "pipeline_edited_while_encoding": r'''
enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
pipeline = enc.pipeline
playback = [0.0] * 480
def change(i):
    if i == 0:
        playback[random.randrange(480)] = random.random() * 0.5
        return
    try:
        if i % 2:
            effect = pipeline.insert_vad(0, jv.JorvVadConfig())
        else:
            effect = pipeline.insert_apm(pipeline.effect_count, 48000, False, jv.JorvApmConfig())
            pipeline.update_apm_playback(effect, playback, 10)
        pipeline.dump()
        if pipeline.effect_count > 6:
            pipeline.remove_effect(pipeline.get_effect_id(0))
    except ALLOWED as e:
        assert "borrow" in str(e).lower() or not isinstance(e, RuntimeError), e
frame = [0.01 * (n % 100) for n in range(960)]
with Mutators(5, change):
    for _ in rounds():
        try:
            enc.push(frame)
        except ALLOWED as e:
            assert "borrow" in str(e).lower() or not isinstance(e, RuntimeError), e
        while enc.pop() is not None:
            pass
''',
    # One token generator signs from 16 threads; every token is whole and the same for the same payload.
    "token_signing": r'''
gen = jv.JorvTokenGenerator.generate()
expected = gen.sign('{"uid": "u"}')
others = [jv.JorvTokenGenerator.from_access_key(gen.access_key) for _ in range(4)]
def work(i, rounds):
    for n in rounds():
        g = gen if i % 2 else others[i % 4]
        token = g.sign('{"uid": "u"}')
        assert token.count(".") == 2 and token.split(".")[1] == expected.split(".")[1], token
        assert g.key_id == gen.key_id and g.public_key == gen.public_key
run_threads(16, work)
''',
}

# Pools and rooms, each driven from a thread of its own with its own event loop, against the media server
# whose port is the script's first argument.
ROOM_CASES = {
    "pools_and_rooms_on_own_loops": r'''
PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(
    {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}))
shared_pool = jv.JorvConnectionPool()

async def one_room(pool, n):
    room = pool.join_room("gw.example", TOKEN, parameters=RELAXED, user_data={"n": n})
    assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
    rpcs = room.rpcs()
    for k in range(20):
        room.send_rpc({"SendMessage": {"message": {"k": k}}})
        room.set_channel_masks({0: k, 5: 1 << 40})
        await asyncio.sleep(0.005)
    item = await asyncio.wait_for(anext(rpcs), 30)
    assert item is not None
    assert room.dump()["join"] == "joined"
    room.close()

def driver(i, rounds):
    async def main():
        # Half the threads share one pool; the others have one each.
        if i % 2:
            await asyncio.gather(one_room(shared_pool, i), one_room(shared_pool, i + 100))
        else:
            async with jv.JorvConnectionPool() as pool:
                await asyncio.gather(one_room(pool, i), one_room(pool, i + 100))
    asyncio.run(main())
run_threads(6, driver)
shared_pool.shutdown()
''',
    # Big room messages are built on the module's conversion thread while the loops' threads read (some
    # through reads cancelled under way) and another thread collects garbage: each arrives whole, in order.
    "big_messages_converted_elsewhere": r'''
import gc, msgpack
PORT = int(sys.argv[1])
RELAXED = {"__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}}
TOKEN = jv.JorvTokenGenerator.generate().sign(json.dumps(
    {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{PORT}", "aud": "sfu"}))
BIG = list(range(40_000))
collecting = True

def collector():
    while collecting:
        gc.collect()
        time.sleep(0.002)

async def one_room(n):
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gw.example", TOKEN, parameters=RELAXED)
        assert await asyncio.wait_for(room.joined(), 30) == (3, "r", "c")
        rpcs = room.rpcs()
        for k in range(3):
            room.send_rpc({"SendMessage": {"message": {"n": n, "k": k, "big": BIG}}})
        echoed, deadline = [], time.monotonic() + 60
        while len(echoed) < 3 and time.monotonic() < deadline:
            try:
                item = await asyncio.wait_for(anext(rpcs), 0.002 if n % 2 else 30)
            except (asyncio.TimeoutError, TimeoutError):
                continue
            if "SendMessage" in item:
                echoed.append(item["SendMessage"]["message"])  # the call's message: its bytes
        assert len(echoed) == 3 and min(len(e) for e in echoed) > 64 * 1024, [len(e) for e in echoed]
        assert [msgpack.unpackb(bytes(e)) for e in echoed] == [{"n": n, "k": k, "big": BIG} for k in range(3)]
        room.close()

def driver(i, rounds):
    asyncio.run(one_room(i))

gc_thread = threading.Thread(target=collector)
gc_thread.start()
try:
    run_threads(4, driver)
finally:
    collecting = False
    gc_thread.join()
''',
}

# Programs whose daemon threads still wait on the module when the main thread returns. The module's exit
# ends the rooms and pools still open; the waiting threads must not be woken into running Python code
# (their reads ending, their exceptions printed) while the interpreter finalises, which on a free-threaded
# interpreter can deadlock the exit. Each script runs EXIT_RUNS times, EXIT_PARALLEL at once.
EXIT_PRELUDE = r"""
import atexit, socket
READERS = 32
waiting = threading.Barrier(READERS + 1)

# A port that takes the room's packets and never answers: its join waits (5 s an attempt, three attempts),
# so nothing but the exit ends the room while the program runs.
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.0.1", 0))
claims = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{silent.getsockname()[1]}", "aud": "sfu"}
pool = jv.JorvConnectionPool()
room = pool.join_room("gw.example", jv.JorvTokenGenerator.generate().sign(json.dumps(claims)))

# Set by the first exit function: registered after the module's exit hook, it runs before it.
exit_began = threading.Event()
atexit.register(exit_began.set)

def daemon_readers(wait):
    # READERS daemon threads, each with a loop of its own, in `await wait()` when the main thread returns.
    # wait() returns the room's news (an item), or ends: None, or an error. News is the room's own doing,
    # before the exit: its first status report comes milliseconds after the join and wakes a reader that
    # waits already; on a loaded machine that reader may get to it only after the barrier, while the exit
    # runs, and must not be taken for one the exit woke. It goes back to sleep. An end once the exit has
    # begun is a reader woken by the exit.
    def body():
        async def main():
            asyncio.get_running_loop().call_soon(waiting.wait)
            try:
                got = await wait()
            except Exception as e:
                got = e
            if got is not None and not isinstance(got, Exception):
                await asyncio.get_running_loop().create_future()  # news: asleep again, for good
            if exit_began.is_set():
                raise RuntimeError(f"woken at exit: {got!r}")  # printed with its traceback by the excepthook
            print(f"the room ended before the exit: {got!r}", flush=True)  # a run slower than the join
        asyncio.run(main())
    for _ in range(READERS):
        threading.Thread(target=body, daemon=True).start()
    waiting.wait()
"""
EXIT_CASES = {
    # Reads of one room's messages, which end when the room does: the first item, or None at the end.
    "room_reads": r"""
async def read_first():
    async for item in room.rpcs():
        return item
daemon_readers(read_first)
""",
    # Waits for a join that the exit fails.
    "joined_waits": r"""
daemon_readers(room.joined)
""",
}
EXIT_RUNS = 12
EXIT_PARALLEL = 4
EXIT_LIMIT = 30  # seconds: a run that takes longer has hung

SERVER = r'''
import asyncio, sys, tempfile
sys.path.insert(0, sys.argv[1])
from peers.certs import CertAuthority, write_pair
from peers.media_server import MediaServer

async def main():
    d = tempfile.mkdtemp()
    pair = write_pair(d, "media", *CertAuthority().issue(["localhost", "127.0.0.1"]))
    joined = {"Joined": {"own_peer_id": 3, "room_id": "r", "customer": "c"}}
    server = await MediaServer(after_hello=[joined], echo=True).start(*pair)
    print(f"port {server.port}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the test closes stdin
asyncio.run(main())
'''


@pytest.fixture(scope="module")
def server_port():
    python = peer_python("aioquic", "cryptography")
    if python is None:
        pytest.skip("no interpreter with aioquic for the media server (set JORV_PEER_PYTHON)")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON_GIL", "PYTHONPATH")}
    proc = subprocess.Popen([python, "-c", SERVER, os.path.join(ROOT, "tests")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    assert line.startswith("port "), line
    yield int(line.split()[1])
    proc.stdin.close()
    proc.wait(timeout=30)


def run_script(body, *args, limit=RUN_LIMIT):
    import jorv_voice  # the build's module (conftest.py): the script imports the same one

    path = os.pathsep.join([os.path.dirname(jorv_voice.__file__), os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, PYTHONFAULTHANDLER="1", PYTHONPATH=path)
    with subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body), *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as proc:
        try:
            out, _ = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGABRT)  # the fault handler prints every thread's stack
            try:
                out, _ = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            return "hung", out.decode(errors="replace")
    return proc.returncode, out.decode(errors="replace")


@pytest.mark.parametrize("name", sorted(CASES))
def test_threads_meet_no_crash(name):
    code, out = run_script(CASES[name])
    assert code == 0, f"exit {code}:\n{out[-4000:]}"


@pytest.mark.parametrize("name", sorted(ROOM_CASES))
def test_rooms_on_threads_meet_no_crash(server_port, name):
    code, out = run_script(ROOM_CASES[name], str(server_port))
    assert code == 0, f"exit {code}:\n{out[-4000:]}"


@pytest.mark.parametrize("name", sorted(EXIT_CASES))
def test_exit_leaves_waiting_daemon_threads_asleep(name):
    body = EXIT_PRELUDE + EXIT_CASES[name]
    with concurrent.futures.ThreadPoolExecutor(EXIT_PARALLEL) as runs:
        results = list(runs.map(lambda _: run_script(body, limit=EXIT_LIMIT), range(EXIT_RUNS)))
    hung = [out for code, out in results if code == "hung"]
    # A thread woken at exit runs Python code during the finalisation, which may or may not hang it.
    failed = [(code, out) for code, out in results if code not in (0, "hung") or "woken at exit" in out]
    assert not hung, f"{len(hung)} of {EXIT_RUNS} runs hung at exit; the first:\n{hung[0][-6000:]}"
    assert not failed, f"exit {failed[0][0]}:\n{failed[0][1][-4000:]}"
    # A run that outlasts the join's three attempts (15 s: far beyond a run on two cores under a load of 30)
    # proves nothing; every run doing so would leave the test without a case.
    slow = [out for _, out in results if "ended before the exit" in out]
    assert len(slow) < EXIT_RUNS, f"every run outlasted the room's join; the first:\n{slow[0][-2000:]}"
