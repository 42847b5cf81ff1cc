#include "src/room/masks.hpp"

#include "src/frame/convert.hpp"

namespace jorv {

PyResult<base::json::Value> channel_mask_pairs(PyObject* dict) {
  namespace json = base::json;
  // A snapshot of the items, taken under the dict's lock, holding its keys and values: the integer
  // conversions may run Python code (__index__), and other threads may change the dict meanwhile.
  Ref items = Ref::steal(PyDict_Items(dict));
  if (!items) return Err{PyError::fetch()};
  json::Array pairs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // the snapshot is ours alone
    PyResult<std::uint32_t> peer = FromPy<std::uint32_t>::from(PyTuple_GET_ITEM(item, 0));
    if (!peer.ok()) return Err{std::move(std::move(peer).error().name_argument("peer id of masks"))};
    PyResult<std::uint64_t> mask = FromPy<std::uint64_t>::from(PyTuple_GET_ITEM(item, 1));
    if (!mask.ok()) return Err{std::move(std::move(mask).error().name_argument("mask of masks"))};
    pairs.emplace_back(json::Array{json::Value(peer.value()), json::Value(mask.value())});
  }
  return json::Value(std::move(pairs));
}

}  // namespace jorv
