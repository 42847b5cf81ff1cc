// The registry of member declarations (method blocks), the argument descriptions made from them, and the
// rendering of default values as the type stub writes them.
#include "src/frame/members.hpp"

#include <cmath>

#include "base/json.hpp"
#include "src/frame/convert.hpp"

namespace jorv::stubs {

std::atomic<MethodBlockRecord*> g_method_block_records{nullptr};

namespace {

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = str && PyUnicode_Check(str) ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

bool is_builtin_value(PyObject* o) {
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
      PyBytes_CheckExact(o) || PyComplex_CheckExact(o)) {
    return true;
  }
  if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
    // Through a tuple snapshot that holds the items, not under the list's lock: taking a nested list's lock
    // can release the outer one, and another thread could then free the item being walked.
    PyResult<Ref> items = sequence_snapshot(o);
    if (!items.ok()) return false;  // the error was taken into the result
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items->get()); ++i) {
      if (!is_builtin_value(PyTuple_GET_ITEM(items->get(), i))) return false;
    }
    return true;
  }
  return false;
}

// Whether `text` parses as one Python expression (so it can stand in a stub by itself).
bool parses_as_expression(const std::string& text) {
  PyObject* code = Py_CompileString(text.c_str(), "<default>", Py_eval_input);
  if (!code) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(code);
  return true;
}

}  // namespace

std::string render_default_object(PyResult<Ref> object) {
  if (!object.ok()) {
    PyErr_Clear();
    return "...";
  }
  PyObject* o = object.value().get();
  if (PyFloat_Check(o)) {
    const double v = PyFloat_AS_DOUBLE(o);
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
  }
  PyObject* repr = PyObject_Repr(o);
  if (!repr) {
    PyErr_Clear();
    return "...";
  }
  std::string text = utf8(repr);
  Py_DECREF(repr);
  if (PyErr_Occurred()) PyErr_Clear();
  if (text.empty()) return "...";
  if (is_builtin_value(o)) return text;
  return parses_as_expression(text) ? text : "...";
}

// The JSON writer's shortest float text ("0.9", "100.0", "1e-7") is also a Python float literal.
std::string render_float_default(float value) { return base::json::format_f32(value); }

}  // namespace jorv::stubs

namespace jorv::decl {

ArgSpec make_arg_spec(ClassId cls, const stubs::MethodRecord& record) {
  ArgSpec spec{cls, record.name, MemberKind::Instance, {}, 0, {}, {}, {}};
  std::string params;
  for (std::size_t i = 0; i < record.arg_count; ++i) {
    const stubs::ArgRecord& arg = record.args[i];
    spec.names.emplace_back(arg.name);
    if (!params.empty()) params += ", ";
    params += arg.name;
    if (arg.shown_default) {
      spec.defaults.push_back(arg.shown_default());
      params += "=" + spec.defaults.back();
    } else if (spec.defaults.empty()) {
      ++spec.required;
    } else {
      base::panic(std::string("a required parameter after an optional one: ") + record.name);
    }
  }
  const char* cls_name = class_info(cls).name;
  spec.shown = std::string(cls_name) + "." + record.name + "()";
  switch (record.kind) {
    case stubs::MethodKind::Instance:
      spec.text_signature = std::string(record.name) + "($self" + (params.empty() ? "" : ", ") + params + ")";
      break;
    case stubs::MethodKind::Static:
      spec.kind = MemberKind::Static;
      spec.text_signature = std::string(record.name) + "(" + params + ")";
      break;
    case stubs::MethodKind::Constructor:
      spec.kind = MemberKind::Constructor;
      spec.text_signature = std::string(cls_name) + "(" + params + ")";
      break;
  }
  return spec;
}

}  // namespace jorv::decl

namespace jorv {

const ArgSpec* find_arg_spec(ClassId cls, std::string_view member) {
  for (auto* block = stubs::g_method_block_records.load(std::memory_order_acquire); block; block = block->next) {
    if (block->identity() != static_cast<int>(cls)) continue;
    for (std::size_t i = 0; i < block->method_count; ++i) {
      const stubs::MethodRecord& m = block->methods[i];
      if (m.spec && member == m.name) return m.spec();
    }
  }
  return nullptr;
}

}  // namespace jorv
