import os
import sys

# The freshly built module lives in the build folder; CTest passes it on PYTHONPATH.
build_python = os.path.join(os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build")), "python")
if build_python not in sys.path:
    sys.path.insert(0, build_python)
