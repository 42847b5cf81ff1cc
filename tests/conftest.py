import os
import sys

# The freshly built module lives in the build folder; CTest passes it on PYTHONPATH.
build_python = os.path.join(os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")), "python")
if build_python not in sys.path:
    sys.path.insert(0, build_python)

# Sanitizer builds preload the sanitizer runtime into the interpreter (the module is instrumented, the
# interpreter is not). Programs the tests start would inherit it, and some (espeak-ng) deadlock under it:
# only the interpreter's own children, which may import the module, keep the preload.
_sanitizer_preload = os.environ.pop("LD_PRELOAD", None)
if _sanitizer_preload:
    import subprocess

    _popen_init = subprocess.Popen.__init__
    _interpreter = os.path.realpath(sys.executable)

    def _popen_init_keeping_preload_for_python(self, args, *rest, **kwargs):
        program = args if isinstance(args, (str, bytes, os.PathLike)) else args[0]
        if kwargs.get("executable"):
            program = kwargs["executable"]
        if os.path.realpath(os.fsdecode(program)) == _interpreter:
            base = kwargs.get("env")
            kwargs["env"] = dict(os.environ if base is None else base, LD_PRELOAD=_sanitizer_preload)
        _popen_init(self, args, *rest, **kwargs)

    subprocess.Popen.__init__ = _popen_init_keeping_preload_for_python
