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

# The free-threaded interpreter (make test-ft) has no builds of the peers' aioquic, pylsqpack and
# cryptography: a test file that imports one of them is skipped there, with the reason, rather than failing
# to import. On the normal interpreter a missing package stays an error.
import sysconfig

import pytest

_NO_FREE_THREADED_BUILD = ("aioquic", "pylsqpack", "cryptography")


class _Module(pytest.Module):
    def _getobj(self):
        try:
            return super()._getobj()
        except self.CollectError as e:
            missing = e.__cause__
            name = (getattr(missing, "name", None) or "").split(".")[0]
            if isinstance(missing, ModuleNotFoundError) and name in _NO_FREE_THREADED_BUILD:
                pytest.skip(f"needs {name} in-process, which has no build for the free-threaded interpreter",
                            allow_module_level=True)
            raise


if sysconfig.get_config_var("Py_GIL_DISABLED"):

    def pytest_pycollect_makemodule(module_path, parent):
        return _Module.from_parent(parent, path=module_path)
