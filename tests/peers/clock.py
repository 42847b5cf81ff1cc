"""Time as the transport sees it. Under emulation (scripts/test-arm64) every asyncio pause and time limit of a
test is stretched by JORV_ARM64_TIME_SCALE, since everything runs several times slower there. The transport's
own clocks (its idle time-out, a receiver's jitter window) are not stretched, so a test that sets a span
against them, such as how long a path stays silent, waits that span unstretched."""
import asyncio
import os

TIME_SCALE = float(os.environ.get("JORV_ARM64_TIME_SCALE") or 1)
# Under qemu-user (the arm64 interpreter's wrapper names the emulator): the system calls, wake-ups and
# sub-millisecond timings a test could count are the emulator's, and say nothing of the module. Such checks
# are left out there, with this reason; the functional ones run.
EMULATED = bool(os.environ.get("JORV_ARM64_QEMU"))
EMULATED_REASON = "under emulation the counts and timings are the emulator's"


async def transport_sleep(seconds):
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    loop.call_later(seconds, done.set_result, None)
    await done
