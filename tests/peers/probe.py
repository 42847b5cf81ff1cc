"""Drives the quic_probe test binary (our transport and pool) as a subprocess."""
import asyncio
import os


def probe_path():
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    return os.path.join(build, "tools", "quic_probe")


class Probe:
    def __init__(self, proc):
        self.proc = proc
        self.lines = []

    @classmethod
    async def start(cls, env_extra=None):
        env = dict(os.environ)
        env.update(env_extra or {})
        proc = await asyncio.create_subprocess_exec(
            probe_path(), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env
        )
        probe = cls(proc)
        await probe.expect("ready")
        return probe

    async def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        await self.proc.stdin.drain()

    async def expect(self, prefix, timeout=10.0):
        """Returns the first unread line starting with prefix (other lines are kept for later)."""
        for i, line in enumerate(self.lines):
            if line.startswith(prefix):
                return self.lines.pop(i)

        async def read():
            while True:
                raw = await self.proc.stdout.readline()
                if not raw:
                    raise EOFError(f"probe ended while waiting for {prefix!r}; seen {self.lines}")
                line = raw.decode().rstrip("\n")
                if line.startswith(prefix):
                    return line
                self.lines.append(line)

        return await asyncio.wait_for(read(), timeout)

    async def connect(self, host, port, *options, timeout=10.0):
        await self.send(" ".join(["connect", host, str(port), *options]))
        for _ in range(2):
            line = await self.expect("connect", timeout)
            if line == "connected":
                return None
            if line.startswith("connect_error "):
                return line[len("connect_error "):]
        raise AssertionError(line)

    async def close(self):
        if self.proc.returncode is None:
            try:
                await self.send("quit")
                await asyncio.wait_for(self.proc.wait(), 5)
            except Exception:
                self.proc.kill()
                await self.proc.wait()
