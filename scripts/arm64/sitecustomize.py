"""Installed into the arm64 CPython that scripts/test-arm64 runs under qemu-user: the tests start aarch64
programs (our tools, sys.executable) as subprocesses, and without binfmt_misc the host cannot execute them
directly. Every subprocess whose program is an aarch64 ELF file is started through the same emulator and
root file system instead (JORV_ARM64_QEMU, JORV_ARM64_ROOT, set by the interpreter's wrapper)."""
import os
import subprocess

_QEMU = os.environ.get("JORV_ARM64_QEMU")
_ROOT = os.environ.get("JORV_ARM64_ROOT")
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
                args = [_QEMU, "-L", _ROOT, "-0", os.fsdecode(args[0]), program, *args[1:]]
                executable = None
        return _execute_child(self, args, executable, *rest)

    subprocess.Popen._execute_child = _emulated_execute_child
