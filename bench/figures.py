"""What the benchmarks share: medians with their ranges, ratios pair by pair, interleaved runs, and the rows of
the one table `make bench` prints at the end.

Each benchmark measures its own figures against an anchor in the same run and prints them as it goes. A
figure that has an anchor is also handed to `row()`: when JORV_BENCH_TABLE names a file (bench/run_all.sh sets
it), the row is appended there as one JSON line, and `python bench/figures.py FILE` prints them all as one
table: figure, ours, anchor, ratio [range].
"""
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def pin_client():
    """A client process of a benchmark keeps to the processors JORV_BENCH_CLIENT_CPUS lists ("2,3"), when set:
    every client and its anchors alike, the servers left to the others, so that a loaded machine's other
    work moves the figures of all sides the same way."""
    cpus = os.environ.get("JORV_BENCH_CLIENT_CPUS")
    if cpus:
        os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})


def spread(values, scale=1.0, fmt="7.1f"):
    """'median [least-most]' of values times scale."""
    v = [x * scale for x in values]
    return f"{statistics.median(v):{fmt}} [{min(v):.1f}-{max(v):.1f}]"


def pair_ratios(ours, anchor):
    """The ratio of each pair of runs (ours over the anchor's of the same repetition)."""
    return [a / b for a, b in zip(ours, anchor)]


def ratio_text(ratios):
    return f"{statistics.median(ratios):4.2f} [{min(ratios):.2f}-{max(ratios):.2f}]"


def interleaved(repeats, first, second):
    """`repeats` pairs of calls of first() and second(), which goes first alternating; their results as two
    lists in the order of the repetitions."""
    runs = ([], [])
    for i in range(repeats):
        order = ((0, first), (1, second)) if i % 2 == 0 else ((1, second), (0, first))
        for side, fn in order:
            runs[side].append(fn())
    return runs


def google_benchmark(exe, repetitions, min_time=0.3, env=None, args=()):
    """Runs a Google Benchmark program with its benchmarks in random interleaved order, `repetitions` rounds.
    Returns {name: [CPU seconds per iteration, one per round, in round order]} and {name: label}: the i-th
    figures of two benchmarks ran in the same round, a pair."""
    out = subprocess.run([exe, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
                          f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving=true",
                          *args], capture_output=True, text=True, check=True, env=env)
    runs, labels = {}, {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/iterations:")[0]  # a benchmark with a fixed count says so in its name
        runs.setdefault(name, []).append(b["cpu_time"] * UNIT_SECONDS[b.get("time_unit", "ns")])
        labels[name] = b.get("label", "")
    return runs, labels


UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def row(figure, ours, anchor, anchor_name, unit="", scale=1.0, ratios=None):
    """One row of the closing table: ours and the anchor's values of the same interleaved runs (a pair per
    repetition), in the figure's unit after scaling. Ratios default to the pairs' own."""
    path = os.environ.get("JORV_BENCH_TABLE")
    if not path:
        return
    ours = [x * scale for x in ours]
    anchor = [x * scale for x in anchor]
    ratios = ratios if ratios is not None else pair_ratios(ours, anchor)
    with open(path, "a") as f:
        f.write(json.dumps({"bench": os.path.basename(sys.argv[0]), "figure": figure, "unit": unit,
                            "ours": ours, "anchor": anchor, "anchor_name": anchor_name, "ratios": ratios}) + "\n")


class ThreadCounts:
    """System calls and context switches of each thread of this process over a window, counted by
    `perf stat --per-thread` (a tracepoint and a software event: exact counts, not samples). perf attaches
    before the window with its events off and is switched on and off through a control FIFO, each switch
    acknowledged, so the window holds nothing of perf's start or end: enable(), the window, disable(), then
    read(). Threads started after the counter was made are not counted.

    `calls` names system calls to count one by one as well (their tracepoints), each under its own name.

    Without perf (or when it may not attach), `missing` says why and the counts stay empty."""

    def __init__(self, calls=()):
        self.events = {"raw_syscalls:sys_enter": "syscalls", "context-switches": "switches",
                       **{f"syscalls:sys_enter_{c}": c for c in calls}}
        self.missing = None
        self.threads = {}  # tid -> {"comm", "syscalls", "switches"}
        self._perf = None
        self._acks = b""
        perf = shutil.which("perf")
        if perf is None:
            self.missing = "perf is not installed (Debian package linux-perf)"
            return
        self._dir = tempfile.mkdtemp(prefix="jorv-perf-")
        ctl, ack, self._out = (os.path.join(self._dir, n) for n in ("ctl", "ack", "out"))
        os.mkfifo(ctl)
        os.mkfifo(ack)
        self._perf = subprocess.Popen(
            [perf, "stat", "-e", ",".join(self.events), "--per-thread", "-p", str(os.getpid()), "-x,", "-o",
             self._out, "-D", "-1", "--control", f"fifo:{ctl},{ack}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # perf opens the FIFOs as it starts, and answers commands once it has attached; until then (or for
        # ever, when it fails) opening the control FIFO for writing fails with ENXIO and the
        # acknowledgement FIFO reads empty, so both are polled while perf is watched.
        self._ack = os.open(ack, os.O_RDONLY | os.O_NONBLOCK)
        while True:
            try:
                self._ctl = os.open(ctl, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                if self._perf.poll() is not None:
                    self._failed()
                    return
                time.sleep(0.01)

    def _failed(self):
        os.close(self._ack)
        self.missing = f"perf stat failed: {self._perf.stderr.read().decode().strip()[-300:]}"
        self._perf = None
        shutil.rmtree(self._dir, ignore_errors=True)

    def _command(self, text):
        # Each command is acknowledged with "ack\n" (and a NUL after it, in perf 6.1). The events are on
        # while "enable" waits for its acknowledgement, so the wait is one poll and one read, not a loop of
        # short sleeps that the counts would hold.
        acked = self._acks.count(b"ack\n") + 1
        os.write(self._ctl, text.encode() + b"\n")
        while self._acks.count(b"ack\n") < acked:
            ready, _, _ = select.select([self._ack], [], [], 1.0)
            try:
                chunk = os.read(self._ack, 16) if ready else b""
            except BlockingIOError:
                chunk = b""
            if chunk:
                self._acks += chunk
                continue
            if self._perf.poll() is not None:
                raise RuntimeError(f"perf stat ended: {self._perf.stderr.read().decode().strip()[-300:]}")
            if ready:  # readable and empty: perf has not opened its end yet
                time.sleep(0.001)

    def enable(self):
        if self._perf is not None:
            self._command("enable")

    def disable(self):
        """Ends the window."""
        if self._perf is not None:
            self._command("disable")

    def read(self):
        """Ends perf and reads the counts of the window into `threads`."""
        if self._perf is None:
            return
        self._perf.send_signal(signal.SIGINT)
        self._perf.wait(30)
        os.close(self._ctl)
        os.close(self._ack)
        with open(self._out) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) < 4 or fields[3] not in self.events:
                    continue
                comm, _, tid = fields[0].rpartition("-")
                entry = self.threads.setdefault(int(tid), {"comm": comm, **dict.fromkeys(self.events.values(), 0)})
                entry[self.events[fields[3]]] += int(fields[1]) if fields[1].isdigit() else 0
        shutil.rmtree(self._dir, ignore_errors=True)
        self._perf = None

    def by_group(self, group):
        """{name: {"syscalls": n, "switches": n, call: n...}} summed over the threads that group(tid, comm)
        names, and "process" over them all."""
        out = {"process": dict.fromkeys(self.events.values(), 0)}
        for tid, t in self.threads.items():
            for name in (group(tid, t["comm"]), "process"):
                entry = out.setdefault(name, dict.fromkeys(self.events.values(), 0))
                for kind in self.events.values():
                    entry[kind] += t[kind]
        return out


def print_table(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            rows = [json.loads(line) for line in f if line.strip()]
    print(f"{'benchmark':26} {'figure':70} {'ours':>22} {'anchor':>22} {'ratio [range]':>18}  anchor")
    for r in rows:
        figure = f"{r['figure']} ({r['unit']})" if r["unit"] else r["figure"]
        print(f"{r['bench']:26} {figure:70} {spread(r['ours'], fmt='9.2f'):>22} "
              f"{spread(r['anchor'], fmt='9.2f'):>22} {ratio_text(r['ratios']):>18}  {r['anchor_name']}")


if __name__ == "__main__":
    print_table(sys.argv[1])
