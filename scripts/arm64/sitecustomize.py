"""Installed into the arm64 CPython that scripts/test-arm64 runs under qemu-user: the tests start aarch64
programs (our tools, sys.executable) as subprocesses, and without binfmt_misc the host cannot execute them
directly. Every subprocess whose program is an aarch64 ELF file is started through the same emulator and
root file system instead (JORV_ARM64_QEMU, JORV_ARM64_ROOT, set by the interpreter's wrapper)."""
import os
import subprocess

_QEMU = os.environ.get("JORV_ARM64_QEMU")
_ROOT = os.environ.get("JORV_ARM64_ROOT")
# The emulated processor, named on the command line: a test may start a program with an environment of its own.
_CPU = ["-cpu", os.environ["QEMU_CPU"]] if os.environ.get("QEMU_CPU") else []
_EM_AARCH64 = 183


def _is_aarch64_elf(path):
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    return len(head) == 20 and head[:4] == b"\x7fELF" and int.from_bytes(head[18:20], "little") == _EM_AARCH64


if _QEMU and _ROOT:
    _execute_child = subprocess.Popen._execute_child

    def _emulated_execute_child(self, args, executable, *rest):
        if isinstance(args, (list, tuple)) and args:
            program = os.fsdecode(executable if executable is not None else args[0])
            if os.sep in program and _is_aarch64_elf(program):
                args = [_QEMU, *_CPU, "-L", _ROOT, "-0", os.fsdecode(args[0]), program, *args[1:]]
                executable = None
        return _execute_child(self, args, executable, *rest)

    subprocess.Popen._execute_child = _emulated_execute_child


# Time limits written for native speed: the tests wait up to a few seconds for an answer, or let a moment
# pass for a command to arrive. Under emulation everything is several times slower, so every asyncio time
# limit and pause is stretched by JORV_ARM64_TIME_SCALE; what the tests check stays the same.
_SCALE = float(os.environ.get("JORV_ARM64_TIME_SCALE") or 1)
if _SCALE > 1:
    import asyncio

    _wait_for, _timeout, _sleep = asyncio.wait_for, asyncio.timeout, asyncio.sleep

    async def _scaled_wait_for(fut, timeout):
        return await _wait_for(fut, None if timeout is None else timeout * _SCALE)

    def _scaled_timeout(delay):
        return _timeout(None if delay is None else delay * _SCALE)

    async def _scaled_sleep(delay, result=None):
        return await _sleep(delay * _SCALE if delay > 0 else delay, result)

    # Only the names the tests call: asyncio's own modules keep the originals (wait_for uses timeout).
    asyncio.wait_for, asyncio.timeout, asyncio.sleep = _scaled_wait_for, _scaled_timeout, _scaled_sleep
