"""Drives the quic_probe test binary (our transport and pool) as a subprocess."""
from peers.line_tool import LineTool


class Probe(LineTool):
    PARTS = ("tools", "quic_probe")

    async def connect(self, host, port, *options, at=None, timeout=10.0):
        """None when connected, else the error text. With `at` (address literals) the attempts go to those
        addresses in that order and host is only the server name; without it the system resolver decides."""
        if at is not None:
            options = (*options, "at=" + ",".join(at))
        await self.send(" ".join(["connect", host, str(port), *options]))
        for _ in range(2):
            line = await self.expect("connect", timeout)
            if line == "connected":
                return None
            if line.startswith("connect_error "):
                return line[len("connect_error "):]
        raise AssertionError(line)
