"""What the pool thread costs the system per datagram, as the kernel counts it: its system calls (strace
attached to that one thread) and its sleeps (/proc), our transport against an aioquic echo server."""
import asyncio
import os
import re
import shutil
import signal
import subprocess

import pytest

from peers.fixtures import peer, pki, probe  # noqa: F401  (fixtures)

V4 = ("127.0.0.1",)


def pool_thread(pid):
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            if f.read().strip() == "jorv connection":
                return int(task)
    raise AssertionError("no pool thread")


class SyscallCount:
    """strace -c attached to one thread: the calls it makes between start() and stop()."""

    def __init__(self, tid, calls):
        self.tid, self.calls, self.proc = tid, calls, None

    async def start(self):
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
        self.proc = subprocess.Popen(["strace", "-c", "-e", "trace=" + ",".join(self.calls), "-p", str(self.tid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        await asyncio.sleep(0.5)  # attached (strace says nothing when it is)
        if self.proc.poll() is not None:
            pytest.skip("strace cannot attach here: " + self.proc.stderr.read().strip())

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        report = self.proc.communicate(timeout=10)[1]
        counts = dict.fromkeys(self.calls, 0)
        for line in report.splitlines():
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) in counts:
                counts[m.group(2)] = int(m.group(1))
        return counts


async def test_echoed_datagrams_cost_the_pool_thread_no_epoll_registrations(probe, peer):
    # Several connections in the pool, one of them echoing voice-sized datagrams sent from a thread of its own:
    # the pool thread wakes for each echo, and its sockets and timers stay registered all along.
    for _ in range(4):
        assert await probe.connect("localhost", peer.port, at=V4) is None
    await probe.send("quiet")
    await probe.send("dgram_count")
    await probe.expect("dgram_count")
    count = SyscallCount(pool_thread(probe.proc.pid), ["epoll_ctl", "epoll_wait", "recvmmsg"])
    await count.start()
    await probe.send("dgram_threads 1 300 3000")
    await probe.expect("dgram_threads_sent", 30)
    await asyncio.sleep(0.3)
    calls = count.stop()
    await probe.send("dgram_count")
    echoed = int((await probe.expect("dgram_count")).split()[1])
    assert echoed >= 290
    # The pool thread did wake for them (the count is attached to the right thread)...
    assert calls["epoll_wait"] >= echoed // 2 and calls["recvmmsg"] >= echoed
    # ...and armed no waits: asio's waits cost an epoll_ctl each, two or more per echo.
    assert calls["epoll_ctl"] <= 0.05 * echoed, calls
