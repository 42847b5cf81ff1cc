// Arbitrary bytes through the MessagePack-to-Python builder, in an embedded interpreter: every input gives
// a value or the module's error, never a read past the bytes; and the builder takes exactly the bytes that
// hold one MessagePack value as the shared walk of the grammar measures them, refusing others only for a
// map key whose name would pass its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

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
  // The levels a built value may lie at (the builder's rule).
  constexpr auto kLevels = static_cast<std::uint16_t>(brenn::common::json::kMessageTextLevels);
  const bool one_value = brenn::common::msgpack::is_one_value(bytes, kLevels);
  // Both ways of building: on this thread holding the interpreter, and letting other threads run meanwhile.
  for (bool let_others_run : {false, true}) {
    jorv::PyResult<jorv::Ref> value = jorv::message_to_py(bytes, let_others_run);
    if (value.ok() != one_value) {
      if (value.ok()) std::abort();
      // Refused although it is one value: only for a key named by more than its bound.
      jorv::Ref error = std::move(value).error().into_object();
      jorv::Ref text = error ? jorv::Ref::steal(PyObject_Str(error.get())) : jorv::Ref();
      const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (utf8 == nullptr || std::string_view(utf8) != "invalid rpc format: map key named by more than its bound")
        std::abort();
    }
    PyErr_Clear();
  }
  return 0;
}
