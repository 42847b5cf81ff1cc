// Arbitrary bytes through the MessagePack-to-Python builder, in an embedded interpreter: every input gives
// a value or the module's error, never a read past the bytes; and a value is only ever built from bytes
// that hold exactly one MessagePack value (the shared walk of the grammar agrees).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brenn/common/json_reader.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "src/frame/msgpack_build.hpp"

extern "C" PyObject* PyInit_jorv_voice();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("PYTHONHOME", JORV_FUZZ_PYTHON_HOME, 0);
  PyImport_AppendInittab("jorv_voice", &PyInit_jorv_voice);
  Py_InitializeEx(0);
  PyObject* module = PyImport_ImportModule("jorv_voice");
  if (module == nullptr) {
    PyErr_Print();
    std::abort();
  }
  Py_DECREF(module);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // Both ways of building: on this thread holding the interpreter, and letting other threads run meanwhile.
  for (bool let_others_run : {false, true}) {
    jorv::PyResult<jorv::Ref> value = jorv::message_to_py(bytes, let_others_run);
    if (!value.ok()) {
      PyErr_Clear();
      continue;
    }
    // Containers nest at most this deep in a built value, a scalar one level below the deepest.
    constexpr auto kLevels = static_cast<std::uint16_t>(brenn::common::json::kMessageTextLevels + 1);
    if (!brenn::common::msgpack::is_one_value(bytes, kLevels)) std::abort();
  }
  return 0;
}
