"""Drives one of our line-oriented test programs as a subprocess: commands go in as lines on stdin, results
and log events come back as lines on stdout."""
import asyncio
import os


def build_path(*parts):
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    return os.path.join(build, *parts)


class LineTool:
    # Path of the program below the build folder; set by each subclass.
    PARTS = ()

    def __init__(self, proc):
        self.proc = proc
        self.lines = []

    @classmethod
    async def start(cls, env_extra=None, args=()):
        env = dict(os.environ)
        env.update(env_extra or {})
        proc = await asyncio.create_subprocess_exec(
            build_path(*cls.PARTS), *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env,
            limit=1 << 24,  # a line may carry a whole room event of some MB
        )
        tool = cls(proc)
        await tool.expect("ready")
        return tool

    async def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        await self.proc.stdin.drain()

    async def expect(self, prefix, timeout=10.0):
        """The first unread line starting with prefix (other lines are kept for later)."""
        for i, line in enumerate(self.lines):
            if line.startswith(prefix):
                return self.lines.pop(i)

        async def read():
            while True:
                raw = await self.proc.stdout.readline()
                if not raw:
                    raise EOFError(f"{self.PARTS[-1]} ended while waiting for {prefix!r}; seen {self.lines}")
                line = raw.decode().rstrip("\n")
                if line.startswith(prefix):
                    return line
                self.lines.append(line)

        return await asyncio.wait_for(read(), timeout)

    async def settle(self, delay=0.3):
        """Collects what arrives within delay seconds."""
        try:
            while True:
                raw = await asyncio.wait_for(self.proc.stdout.readline(), delay)
                if not raw:
                    break
                self.lines.append(raw.decode().rstrip("\n"))
        except asyncio.TimeoutError:
            pass
        return self.lines

    def logs(self, text):
        return [line for line in self.lines if line.startswith("log ") and text in line]

    async def close(self):
        if self.proc.returncode is None:
            try:
                await self.send("quit")
                await asyncio.wait_for(self.proc.wait(), 5)
            except Exception:
                self.proc.kill()
                await self.proc.wait()
