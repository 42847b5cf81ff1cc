#include "src/room/masks.hpp"

#include "base/panic.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

PyResult<brenn::common::json::Value> channel_mask_pairs(PyObject* dict) {
  namespace json = brenn::common::json;
  json::Array pairs;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The references are borrowed from the dict, which the caller keeps alive; the integer conversions may
  // run Python code (__index__), so the dict is checked for changes after each entry.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    PyResult<std::uint32_t> peer = FromPy<std::uint32_t>::from(k.get());
    if (!peer.ok()) return Err{std::move(peer).error()};
    PyResult<std::uint64_t> mask = FromPy<std::uint64_t>::from(v.get());
    if (!mask.ok()) return Err{std::move(mask).error()};
    if (PyDict_Size(dict) != size) brenn::common::panic("dictionary changed size during iteration");
    pairs.emplace_back(json::Array{json::Value(peer.value()), json::Value(mask.value())});
  }
  return json::Value(std::move(pairs));
}

}  // namespace jorv
