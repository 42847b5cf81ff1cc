"""A ticker on a program's asyncio loop: how long the loop went without giving a task its turn."""
import asyncio
import time


class Ticker:
    """Sleeps 5 ms at a time on the loop and keeps the gaps between its wakes."""

    def __init__(self):
        self.gaps, self.last = [], time.perf_counter()
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        while True:
            await asyncio.sleep(0.005)
            now = time.perf_counter()
            self.gaps.append(now - self.last)
            self.last = now

    def stop(self):
        """The gaps, the one since the last wake included (a ticker that never came back counts too)."""
        self.gaps.append(time.perf_counter() - self.last)
        self.task.cancel()
        return self.gaps
