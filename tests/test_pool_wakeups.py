"""What the pool thread costs the system per datagram, as the kernel counts it: its system calls (strace
attached to that one thread), our transport against an aioquic echo server. Under emulation the calls are
the emulator's: the counts are left out there (SyscallCount and SyscallTrace give None), and what the
tests check of the traffic itself still runs.

Where the kernel has io_uring the pool thread's ring is its one wait: each sleep is an io_uring_enter that also
reads the packets, and epoll_wait runs only to read what the reactor's own descriptor reported (a timer,
another thread's call). Where it has none (or the quic_probe is told "sockets") the thread sleeps in
epoll_wait and reads each socket itself. The tests that count a wait say which one they count, and those
whose fault shows in both ways run both."""
import asyncio
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading

import pytest

import jorv_voice as jv
from peers.clock import EMULATED
from peers.fixtures import RELAXED, machine_loaded
from peers.quic_fixtures import peer, pki, probe  # noqa: F401  (fixtures)
from peers.relay import LossyRelay
from peers.tokens import token_for_port

V4 = ("127.0.0.1",)
# The share of many connections' echoes a test waits for, of all it sent. An idle machine echoes nearly all;
# the bounds below are made for a load of 30 on two cores (three copies of the suite beside it), where the
# echo server (aioquic, in Python) falls behind and the receivers' jitter window drops what comes too late:
# down to 0.77 seen. Under emulation, where the echo server runs several times slower still, 0.59 was seen,
# and 0.36 with the emulating machine itself loaded (a load of 9 on 8 processors); no count is taken there,
# so the share only says that the echoes come back. The counts are taken per echo heard.
ECHOED_UNDER_LOAD = 0.25 if EMULATED else 0.6
# The load (the last minute's, per processor this process may use) up to which the counts of the timer's
# moves for a single connection's voice tell a fault apart.
TIMER_COUNTS_LOAD = 1.0
# The load up to which the count of the keep-alives' wake-ups tells a fault apart where the ring is the wait.
KEEP_ALIVE_COUNTS_LOAD = 2.0
# The load up to which the reads of many connections' echoes tell a thread that reads each packet apart.
READS_COUNTS_LOAD = 2.0


def load_per_processor():
    return os.getloadavg()[0] / len(os.sched_getaffinity(0))


def run_queue_wait(pid, tid):
    """How long the thread has waited for a processor while runnable, in seconds (the scheduler's count)."""
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[1]) / 1e9


def ring_waits(pid):
    """Whether the process's pool thread waits in its io_uring: it has one where the kernel lets it make one,
    and a ring the runtime can make (it needs deferred task work) also takes the reactor's descriptor."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:[io_uring]":
                return True
        except OSError:
            pass
    return False


# io_uring_enter(fd, to_submit, min_complete, flags, ...) as strace writes it: a wait that may sleep asks for
# one completion at least; one that gathers asks for more.
ENTER = re.compile(r"io_uring_enter\(\d+, \d+, (\d+), ([A-Z_|0]+)")


def enter_waits(line):
    """The completions an io_uring_enter line waits for (0: a look that cannot sleep); None for another call."""
    m = ENTER.match(line)
    if m is None or "GETEVENTS" not in m.group(2):
        return None if m is None else 0
    return int(m.group(1))


def pool_thread(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            if f.read().strip() == "jorv connection":
                return int(task)
    raise AssertionError("no pool thread")


class SyscallCount:
    """strace -c attached to one thread (or with every_thread, to all threads of the process, those it starts
    later among them): the calls made between start() and stop()."""

    def __init__(self, tid, calls, every_thread=False):
        self.tid, self.calls, self.proc, self.every_thread = tid, calls, None, every_thread

    async def start(self):
        if EMULATED:
            return
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
        follow = ["-f"] if self.every_thread else []
        self.proc = subprocess.Popen(["strace", "-c", *follow, "-e", "trace=" + ",".join(self.calls),
                                      "-p", str(self.tid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        await asyncio.sleep(0.5)  # attached (strace says nothing when it is)
        if self.proc.poll() is not None:
            pytest.skip("strace cannot attach here: " + self.proc.stderr.read().strip())

    def stop(self):
        if self.proc is None:
            return None  # emulated: nothing counted
        self.proc.send_signal(signal.SIGINT)
        report = self.proc.communicate(timeout=10)[1]
        counts = dict.fromkeys(self.calls, 0)
        for line in report.splitlines():
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) in counts:
                counts[m.group(2)] = int(m.group(1))
        return counts


async def echo_counted(probe, command, calls, every_thread=False):
    """Runs a dgram_threads command with the pool thread's calls counted (every_thread: the whole process's):
    the calls, and the echoes heard."""
    await probe.send("dgram_count")
    before = int((await probe.expect("dgram_count")).split()[1])
    tid = probe.proc.pid if every_thread else pool_thread(probe.proc.pid)
    count = SyscallCount(tid, calls, every_thread)
    await count.start()
    await probe.send(command)
    await probe.expect("dgram_threads_sent", 30)
    await asyncio.sleep(0.3)
    counted = count.stop()
    await probe.send("dgram_count")
    return counted, int((await probe.expect("dgram_count")).split()[1]) - before


@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_echoed_voice_costs_the_pool_thread_no_epoll_registrations_and_no_timer_moves(probe, peer):
    # Several connections in the pool, one of them echoing a datagram every 20 ms, sent from a thread of its
    # own as voice is: the pool thread wakes for each echo. Its sockets and timers stay registered all
    # along, and its timer is neither moved nor woken by the loss-detection deadline each datagram sets and
    # its echo cancels. Where its ring is its wait, its sockets are out of the reactor's epoll set: a packet
    # costs no epoll_wait.
    for _ in range(4):
        assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("quiet")
    tid = pool_thread(probe.proc.pid)
    waited = run_queue_wait(probe.proc.pid, tid)
    calls, echoed = await echo_counted(probe, "dgram_threads 1 150 20000",
                                       ["epoll_ctl", "epoll_wait", "recvmmsg", "io_uring_enter", "timerfd_settime"])
    assert echoed >= 145
    if calls is None:
        return
    # The pool thread did wake for them (the count is attached to the right thread), and read them...
    if ring_waits(probe.proc.pid):
        # ...in its ring, which it entered to sleep and read at once; the reactor's epoll set was read only for
        # what its descriptor reported (the voice thread's timer moves, a keep-alive's deadline): 7 for 150
        # echoes seen. A socket left in the set, or a wait that is still epoll_wait, is one per echo or more.
        assert calls["io_uring_enter"] >= echoed // 2, calls
        assert calls["epoll_wait"] <= 0.25 * echoed, calls
    else:
        assert calls["epoll_wait"] >= echoed // 2 and calls["recvmmsg"] + calls["io_uring_enter"] >= echoed // 2
    # ...and armed no waits: asio's waits cost an epoll_ctl each, two or more per echo.
    assert calls["epoll_ctl"] <= 0.05 * echoed, calls
    # Nor did it move its timer for each echo, as a deadline cancelled by each echo, or the acknowledgement
    # each echo wants, would (half a call to one call per echo), nor was the timer woken early for a
    # deadline moved later meanwhile (about once per echo). A machine with more work than processors delays
    # the voice past its deadlines, and the timer moves for each one late: at a load of 3.5 per processor
    # up to 0.47 moves and 0.22 early wake-ups per echo were seen, no longer apart from the fault. Made for
    # a machine that is not overcommitted; beyond it, these two counts are left out, and say so.
    # The load average lags a load that has just begun (a suite's files starting beside this one), so the pool
    # thread's own wait for a processor during the echoes says it too: 1-4 ms in all seen on an idle machine,
    # 40-71 ms with a busy loop per processor beside it (and 37 timer moves for 150 echoes once).
    waited = run_queue_wait(probe.proc.pid, tid) - waited
    load = load_per_processor()
    if load > TIMER_COUNTS_LOAD or waited > 0.0001 * echoed:
        pytest.skip(f"a load of {load:.1f} per processor and {1000 * waited:.0f} ms of waiting for a processor, "
                    f"more than the {TIMER_COUNTS_LOAD} and {0.1 * echoed:.0f} ms the timer's counts are made "
                    "for: voice comes late past its deadlines too often for them to tell a fault")
    assert calls["timerfd_settime"] <= 0.2 * echoed, calls
    await probe.send("stats")
    stats = json.loads((await probe.expect("stats ")).split(" ", 1)[1])
    assert stats["timer_early"] <= 0.1 * echoed, stats
    # Nor does a healthy path's voice pass for a path come back after a silence, which costs a probe and an
    # acknowledgement of everything received (one or two may, when a loaded machine holds the thread for
    # two PTOs).
    assert stats["path_returns"] <= 2, stats


@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_busy_connections_share_wake_ups_and_a_single_one_never_waits(probe, peer, tmp_path):
    # Ten connections echoing a datagram every 20 ms each, all sent in one tick: the pool thread wakes once for
    # the echoes of many connections instead of once for each packet. Before them, one connection alone
    # echoing: its round trips never wait for more packets. Reading socket by socket, once that many
    # connections are busy the thread rests a moment after each wake-up (clock_nanosleep), and one alone never
    # rests. Waiting in its ring, it never rests: a wait returns with the first packet, unless packets come
    # at two a millisecond or more, when it gathers (asks the ring for more than one completion, for a
    # moment); one connection alone comes nowhere near that pace, and its waits never gather.
    for _ in range(10):
        assert await probe.connect("localhost", peer.port, "keep", at=V4) is None
    await probe.send("quiet")
    # The handshakes' last packets, ten connections' worth: read within one window, they are a busy pool.
    await asyncio.sleep(0.5)
    ring = ring_waits(probe.proc.pid)
    tid = pool_thread(probe.proc.pid)

    async def echoes_traced(command, name):
        await probe.send("dgram_count")
        before = int((await probe.expect("dgram_count")).split()[1])
        trace = SyscallTrace(tid, ["epoll_wait", "io_uring_enter", "clock_nanosleep"], tmp_path / name)
        await trace.start()
        await probe.send(command)
        await probe.expect("dgram_threads_sent", 30)
        await asyncio.sleep(0.3)
        names = trace.stop(sleeping_only=True)
        await probe.send("dgram_count")
        echoed = int((await probe.expect("dgram_count")).split()[1]) - before
        if names is None:
            return None, echoed
        gathering = sum(1 for line in trace.lines if (enter_waits(line) or 0) > 1)
        return {"waits": names.count("io_uring_enter" if ring else "epoll_wait"), "gathering": gathering,
                "clock_nanosleep": names.count("clock_nanosleep"), "epoll_wait": names.count("epoll_wait")}, echoed

    alone, echoed = await echoes_traced("dgram_threads 1 50 20000", "alone")
    assert echoed >= 48
    assert alone is None or (alone["waits"] >= echoed and alone["clock_nanosleep"] == 0 and
                             alone["gathering"] == 0), alone

    busy, echoed = await echoes_traced("dgram_threads 10 100 20000 all", "busy")
    assert echoed >= ECHOED_UNDER_LOAD * 1000
    if busy is None:
        return
    if ring:
        # No rests, and no sleep in epoll_wait: the reactor's reports come through the ring. At 1,000 packets a
        # second the pool is below the gathering pace, so a wait returns with what is there, as often as a
        # packet comes (the echo, and the acknowledgement of what we sent: two per echo, 1.93 seen), which
        # keeps ten rooms' latency that of one; more than one wait per packet is a wait that did not read.
        assert busy["clock_nanosleep"] == 0 and busy["epoll_wait"] <= 0.05 * echoed, busy
        assert busy["waits"] <= 2.2 * echoed, busy
    else:
        # A wake-up for each packet (the echo, and the acknowledgement of what we sent) is two per echo. Beside
        # the wake-ups, a few calls return at once: the ring's enter at a wake-up's first report takes the
        # packets of sockets whose reports only the next epoll_wait brings.
        assert busy["clock_nanosleep"] > 0 and busy["waits"] <= 1.5 * echoed, busy


async def test_the_packets_of_many_connections_cost_far_fewer_reads_than_echoes(probe, peer):
    # Twenty connections echoing a datagram every 20 ms each, all sent in one tick as the rooms' voice is.
    # Each echo brings two packets to its socket (the echo, and a millisecond later the server's
    # acknowledgement): read socket by socket, that is a read call or more per echo. Read through one ring
    # for all sockets, a wake-up of the pool thread takes the packets of every connection at once.
    for _ in range(20):
        assert await probe.connect("localhost", peer.port, "keep", at=V4) is None
    await probe.send("quiet")
    await asyncio.sleep(0.5)
    calls, echoed = await echo_counted(probe, "dgram_threads 20 50 20000 all",
                                       ["epoll_wait", "recvmmsg", "recvmsg", "recvfrom", "io_uring_enter"])
    assert echoed >= ECHOED_UNDER_LOAD * 1000
    if calls is None:
        return
    if not ring_waits(probe.proc.pid):
        pytest.skip("no io_uring here: the pool reads socket by socket")
    # Where the ring is the thread's wait, its enter is the wake-up and the read at once: twenty connections'
    # 2,000 packets a second are its gathering pace, and a wait takes those of many connections. On a machine
    # at least half idle the twenty echoes of a tick come together and a wait takes most of them; at a load of
    # 9-10 on 8 processors (the sanitizer and emulated lanes beside it) they come spread over the tick, and a
    # wait, at most 2 ms, takes about four packets: 0.55 reads per echo were seen. Read socket by socket, the
    # same traffic costs a read or more per echo. Made for up to READS_COUNTS_LOAD (0.26 to 0.43 reads per echo
    # seen at a load of 1.2 per processor, four copies of this test at once), and left out beyond it: at a
    # load of 4.5 per processor the echo server (Python, beside the suite's other files) answered in dribbles
    # of a packet or two, and 795 reads for 789 echoes were seen, no longer apart from the fault.
    reads = calls["recvmmsg"] + calls["recvmsg"] + calls["recvfrom"] + calls["io_uring_enter"]
    load = load_per_processor()
    if load > READS_COUNTS_LOAD:
        pytest.skip(f"a load of {load:.1f} per processor, more than the {READS_COUNTS_LOAD} the count of reads is "
                    f"made for ({reads} for {echoed} echoes)")
    assert reads <= (0.75 if machine_loaded() else 0.5) * echoed, calls


async def test_many_connections_carrying_voice_move_no_timer_per_datagram(probe, peer):
    # Ten connections each sending a datagram every 20 ms from a thread of its own, as rooms send voice, and
    # hearing it echoed: each datagram sets a loss-detection deadline that its acknowledgement cancels, and
    # each echo an acknowledgement deadline that the next datagram takes along. Followed connection by
    # connection, the timers are set once per datagram, by the sending threads; shared, they are set about
    # once per 20 ms for all ten, by no sending thread.
    for _ in range(10):
        assert await probe.connect("localhost", peer.port, "keep", at=V4) is None
    await probe.send("quiet")
    await asyncio.sleep(0.5)
    calls, echoed = await echo_counted(probe, "dgram_threads 10 100 20000 all", ["timerfd_settime"],
                                       every_thread=True)
    assert echoed >= ECHOED_UNDER_LOAD * 1000
    # Made for a load of 30 on two cores, where voice late past its deadlines moves the shared timer more
    # often (up to 0.64 per echo seen); connection by connection it is once per datagram or more.
    assert calls is None or calls["timerfd_settime"] <= 0.8 * echoed, calls
    # Then quiet: the connections' keep-alives still leave (the last connection's, counted), though the
    # deadlines they wait for were the shared timer's when the voice stopped.
    await probe.send("stats")
    before = json.loads((await probe.expect("stats ")).split(" ", 1)[1])
    await asyncio.sleep(11)
    await probe.send("stats")
    after = json.loads((await probe.expect("stats ")).split(" ", 1)[1])
    assert after["tx_datagrams"] > before["tx_datagrams"], (before, after)


@pytest.mark.parametrize("probe", ["ring", "sockets"], indirect=True)
async def test_keep_alives_of_idle_connections_share_wake_ups(probe, peer, tmp_path):
    # Each quiet connection sends a keep-alive PING 10 s after its last packet. Their deadlines are rounded
    # to a common grid, so the pool thread wakes for many PINGs at once, and the acknowledgements that cancel
    # the PINGs' loss-detection deadlines leave no timer to wake it for nothing. What remains is about one
    # wake-up per acknowledgement read; one wake-up per PING, one per acknowledgement and one per cancelled
    # deadline is what a timer per connection costs.
    n = 100
    for _ in range(n):
        await probe.send(f"connect localhost {peer.port} at={V4[0]}")
    for _ in range(n):
        assert await probe.expect("connect", 30) == "connected"
    pid = probe.proc.pid
    tid = pool_thread(pid)
    await asyncio.sleep(0.5)  # the handshakes' last packets
    # Its waits that may sleep (an epoll_wait with a time-out other than 0; where the ring is its wait, an
    # io_uring_enter that waits for a completion): each wake-up ends one. Every sleep of the thread would
    # count its rests too, which a busy pool takes after a wake-up, and which a loaded machine, spreading the
    # PINGs' wake-ups, adds to many of them (up to 2.7 sleeps per connection under a load of 30 on two
    # cores); polls that return at once cost no sleep.
    trace = SyscallTrace(tid, ["epoll_wait", "io_uring_enter"], tmp_path / "trace")
    waited = run_queue_wait(pid, tid)
    await trace.start()
    await asyncio.sleep(11)  # every connection's keep-alive, and its acknowledgement
    traced = trace.stop(sleeping_only=True)
    waited = run_queue_wait(pid, tid) - waited
    await probe.send("stats")
    stats = json.loads((await probe.expect("stats ")).split(" ", 1)[1])
    assert stats["tx_datagrams"] >= 5  # the last connection did send its keep-alive in the window
    # Reading socket by socket: about one per acknowledgement read on an idle machine (1.2 per connection
    # seen); made for a load of 30 on two cores, where the handshakes, and so the keep-alives, spread over
    # many more steps of the grid and the acknowledgements come back one by one (up to 2.5 per connection
    # seen). A timer per connection costs three per connection however idle the machine.
    # Waiting in the ring, the timer's firing is a report of the reactor's descriptor, which wakes the ring's
    # wait and then costs an epoll_wait that returns at once (not counted): 1.4 wake-ups per connection seen
    # at a load of 1.4 per processor. Under three copies of this file on two cores beside other work (a load
    # of 5 per processor), 2.9 were seen, no longer apart from a timer per connection: the ring's count is
    # made for up to KEEP_ALIVE_COUNTS_LOAD, and left out beyond it.
    if traced is None:
        return
    if not ring_waits(pid):
        assert len(traced) <= 2.8 * n, traced.count("epoll_wait")
        return
    # The load average lags work that has just begun and averages away short contention, so the pool
    # thread's own wait for a processor over the window says it too: 1 ms seen alone (102 wake-ups), 8-24 ms
    # under three copies of this file on two cores (87-179 wake-ups, and 240 once, while the load average
    # read 0.4-0.5 per processor).
    load = load_per_processor()
    if load > KEEP_ALIVE_COUNTS_LOAD or waited > 0.0001 * n:
        pytest.skip(f"a load of {load:.1f} per processor and {1000 * waited:.0f} ms of waiting for a processor, "
                    f"more than the {KEEP_ALIVE_COUNTS_LOAD} and {0.1 * n:.0f} ms the ring's count of wake-ups is "
                    f"made for ({len(traced)} for {n} connections)")
    assert len(traced) <= 2.2 * n, (traced.count("epoll_wait"), traced.count("io_uring_enter"), waited)


async def test_a_datagram_sent_on_the_callers_thread_keeps_its_loss_detection_deadline(probe, peer):
    # Voice moves the timer to each datagram's deadline from the sending thread; a datagram sent while the
    # timer waits for the keep-alive 10 s ahead, into a path gone dark, must still bring the loss-detection
    # probes in time.
    relay = await LossyRelay(peer.port).start()
    try:
        assert await probe.connect("localhost", relay.port, at=V4) is None
        await probe.send("quiet")
        await probe.send("dgram_threads 1 50 20000")
        await probe.expect("dgram_threads_sent", 30)
        await asyncio.sleep(0.5)  # the voice stopped: the timer waits for the keep-alive
        relay.partition()
        dropped = relay.dropped["up"]
        await probe.send("dgram_threads 1 1 0")
        await probe.expect("dgram_threads_sent", 30)
        await asyncio.sleep(1.0)
        # The datagram and at least two probes (the PTO is some 30 ms here, doubling each time).
        assert relay.dropped["up"] - dropped >= 3, relay.dropped
    finally:
        relay.close()


async def test_a_datagram_sent_among_many_voice_connections_keeps_its_loss_detection_deadline(probe, peer):
    # The same into a path gone dark, while ten other connections carry voice and the deadlines of all of
    # them share one timer: the datagram's loss-detection probes still come in time.
    relay = await LossyRelay(peer.port).start()
    try:
        for _ in range(10):
            assert await probe.connect("localhost", peer.port, "keep", at=V4) is None
        assert await probe.connect("localhost", relay.port, "keep", at=V4) is None
        await probe.send("quiet")
        await asyncio.sleep(0.3)
        await probe.send("dgram_threads_bg 10 100 20000 all")  # the first ten connections, 2 s of voice
        await asyncio.sleep(0.3)
        relay.partition()
        dropped = relay.dropped["up"]
        await probe.send("dgram_threads 1 1 0")  # on the last connection, the relay's
        await probe.expect("dgram_threads_sent", 30)
        await asyncio.sleep(1.0)
        assert relay.dropped["up"] - dropped >= 3, relay.dropped
        await probe.expect("dgram_threads_sent", 30)
    finally:
        relay.close()


def voice_datagram():
    """One 20 ms datagram of our voice encoder."""
    import numpy as np
    enc = jv.JorvEncoder(jv.JorvAudioEncoderConfig.voice_mono(48000))
    t = np.arange(48000 // 5) / 48000
    enc.push((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32))
    return enc.pop()[0]


VOICE = voice_datagram()


def pool_threads(pid):
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            if f.read().strip() == "jorv connection":
                found.add(int(task))
    return found


class SyscallTrace:
    """strace attached to one thread: the names of the calls it makes between start() and stop(), in order."""

    def __init__(self, tid, calls, path):
        self.tid, self.calls, self.path, self.proc = tid, calls, path, None

    async def start(self):
        if EMULATED:
            return
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
        self.proc = subprocess.Popen(["strace", "-o", str(self.path), "-e", "trace=" + ",".join(self.calls), "-p",
                                      str(self.tid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        await asyncio.sleep(0.5)
        if self.proc.poll() is not None:
            pytest.skip("strace cannot attach here: " + self.proc.stderr.read().strip())

    def stop(self, sleeping_only=False):
        """The calls' names (and in self.lines, the calls as strace wrote them); sleeping_only: without the
        waits that could not sleep (an epoll_wait with a time-out of 0, an io_uring_enter that waits for no
        completion)."""
        if self.proc is None:
            return None  # emulated: nothing traced
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=10)
        names, self.lines = [], []
        with open(self.path) as f:
            for line in f:
                m = re.match(r"(\w+)\((.*)", line)
                if m is None or m.group(1) not in self.calls:
                    continue
                if sleeping_only and m.group(1) == "epoll_wait" and re.search(r", 0\) += ", line):
                    continue
                if sleeping_only and m.group(1) == "io_uring_enter" and not enter_waits(line):
                    continue
                # Only the eventfd writes and reads: an 8-byte count.
                if m.group(1) in ("write", "read") and not re.search(r", 8\) += 8$", line.strip()):
                    continue
                names.append(m.group(1))
                self.lines.append(line)
        return names


async def test_the_datagrams_of_many_rooms_read_in_one_round_wake_the_loop_once(pki, tmp_path):
    # Twelve rooms, each sending a datagram every 20 ms, all in one tick, to a server that echoes each at
    # once: the pool thread reads many rooms' echoes in one wake-up, and hands them to the asyncio loop in one
    # round of its handlers. However many rooms' echoes a round hands to the sleeping loop, the loop's eventfd
    # is signalled once, as the round's last act. Writing for each delivery that finds the loop asleep (a
    # loop quicker than the pool thread is back asleep by the next room's) wakes the loop several times a round.
    # Reading socket by socket, the signal is a write that comes just before the pool thread looks for more
    # (epoll_wait) or rests (clock_nanosleep), never followed by more reading in the round, nor by a second
    # write. Where the ring is the thread's wait, the signal goes with the ring's enter that starts the wait (no
    # write call; a round that ends before an epoll_wait that reads the reactor's reports writes it just before
    # that), and the loop is woken at most once per round of the pool thread: each round ends at an enter of
    # the ring or before such an epoll_wait.
    script = os.path.join(os.path.dirname(__file__), "peers", "media_server.py")
    cert, key = pki["good"]
    server = await asyncio.create_subprocess_exec(sys.executable, script, "--cert", cert, "--key", key, "--joined",
                                                  "--echo", stdout=asyncio.subprocess.PIPE)
    try:
        port = int((await asyncio.wait_for(server.stdout.readline(), 20)).split()[1])
        before = pool_threads(os.getpid())
        async with jv.JorvConnectionPool() as pool:
            rooms = [pool.join_room("gw.example", token_for_port(port), parameters=RELAXED) for _ in range(12)]
            await asyncio.wait_for(asyncio.gather(*(r.joined() for r in rooms)), 20)
            (tid,) = pool_threads(os.getpid()) - before
            ring = ring_waits(os.getpid())
            echoed = 0

            async def read(room):
                nonlocal echoed
                async for _ in room.datagrams():
                    echoed += 1

            readers = [asyncio.ensure_future(read(r)) for r in rooms]
            trace = SyscallTrace(tid, ["write", "recvmmsg", "epoll_wait", "clock_nanosleep", "io_uring_enter"],
                                 tmp_path / "trace")
            # The loop's wake-ups: the eventfd reads of this (the loop's) thread.
            loop_trace = SyscallTrace(threading.get_native_id(), ["read"], tmp_path / "loop")
            await trace.start()
            await loop_trace.start()
            ticks = 100
            for i in range(ticks):
                for r in rooms:
                    r.send_datagram(VOICE)
                await asyncio.sleep(0.02)
            # The last echoes (a loaded machine holds some back a while).
            for _ in range(20):
                await asyncio.sleep(0.1)
                if echoed >= 0.95 * ticks * len(rooms):
                    break
            calls = trace.stop()
            loop_reads = loop_trace.stop()
            for r in readers:
                r.cancel()
    finally:
        server.kill()
        await server.wait()
    assert echoed >= ECHOED_UNDER_LOAD * ticks * len(rooms), echoed
    if calls is None:
        return
    writes = [i for i, name in enumerate(calls) if name == "write"]
    if ring:
        wakes = len(loop_reads)
        rounds = calls.count("io_uring_enter") + calls.count("epoll_wait")
        # The loop was woken (the trace sees its reads)...
        assert wakes >= ticks // 2, wakes
        # ...by signals that went with the ring's enters. A round whose wait also brought the reactor's
        # reports (a timer, another thread's call) ends before the epoll_wait that reads them, not before a
        # wait in the ring, and writes its signal as its last act: once. How many rounds end so is the load's
        # doing (39 writes for 185 wake-ups of the loop at a load of 4.5 on 8 processors, 26 to 39 for 238 to
        # 444 beside two more copies and a busy loop on two cores). Any other write (a signal that found the
        # ring's submission queue full) is rare; a signal that never goes with the enter is a write before
        # each wait in the ring.
        followed = collections.Counter(calls[i + 1] if i + 1 < len(calls) else None for i in writes)
        assert len(writes) - followed["epoll_wait"] <= 0.05 * wakes, (followed, wakes)
        # ...at most once a round of the pool thread.
        assert wakes <= rounds, (wakes, rounds)
        return
    # The loop was woken (the trace sees the pool thread's writes).
    assert len(writes) >= ticks // 2, calls.count("write")
    followed = [calls[i + 1] for i in writes if i + 1 < len(calls)]
    late = [name for name in followed if name not in ("epoll_wait", "clock_nanosleep")]
    assert not late, f"{len(late)} of {len(writes)} eventfd writes followed by {set(late)} within the round"
