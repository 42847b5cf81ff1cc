// The registries of the type-stub records and the entry point through which the stub tool reads them.
#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <string>

#include "base/panic.hpp"
#include "src/stubs/records.hpp"

namespace jorv::stubs {

// These heads are constant-initialised to null before any dynamic initialiser runs. Records linked
// from other files' static initialisers therefore never see them unset.
std::atomic<ClassRecord*> g_class_records{nullptr};
std::atomic<EnumRecord*> g_enum_records{nullptr};

namespace {

// ---- conversion of the records into Python objects ----

struct Builder {
  // Sticky failure flag. Once set, every later creation returns null and set/append only drop
  // their value. This lets build_records continue without checking each step and test the flag
  // once at the end.
  bool failed = false;

  // Records a failed creation but passes the result through unchanged.
  PyObject* keep(PyObject* o) {
    if (!o) failed = true;
    return o;
  }
  PyObject* str(std::string_view s) {
    if (failed) return nullptr;
    // "replace" turns invalid UTF-8 in a record into replacement characters instead of failing the
    // whole conversion.
    return keep(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  }
  PyObject* opt_str(const char* s) {
    // A null text becomes a new reference to None.
    if (!s) return Py_NewRef(Py_None);
    return str(s);
  }
  // Sets d[key] = value, stealing value.
  void set(PyObject* d, const char* key, PyObject* value) {
    // The value is stolen on every path, including after an earlier failure, so an object built
    // just before a failure is still released. A null value, such as a nested builder's failed
    // result, marks the failure.
    if (!value || failed) {
      Py_XDECREF(value);
      failed = true;
      return;
    }
    if (PyDict_SetItemString(d, key, value) < 0) failed = true;
    // The dict holds its own reference, so ours is dropped here.
    Py_DECREF(value);
  }
  void append(PyObject* list, PyObject* value) {
    if (!value || failed) {
      Py_XDECREF(value);
      failed = true;
      return;
    }
    if (PyList_Append(list, value) < 0) failed = true;
    Py_DECREF(value);
  }
  PyObject* dict() { return failed ? nullptr : keep(PyDict_New()); }
  PyObject* list() { return failed ? nullptr : keep(PyList_New(0)); }

  // A null hint function gives None. Otherwise the result is {"text", "imports"}, where the flags
  // choose module names: with both bits set, imports is ["builtins", "typing"].
  PyObject* hint(HintFn fn) {
    if (!fn) return Py_NewRef(Py_None);
    const TypeHint h = fn();
    PyObject* d = dict();
    if (!d) return nullptr;
    set(d, "text", str(h.text));
    // If the list cannot be made, the null goes into set, which flags the failure. `d` is still
    // returned and is released by the next set or append, or with `out` at the end.
    PyObject* imports = list();
    if (imports) {
      if (h.imports & kImportBuiltins) append(imports, str("builtins"));
      if (h.imports & kImportTyping) append(imports, str("typing"));
    }
    set(d, "imports", imports);
    return d;
  }

  PyObject* member(const MemberRecord& m, const char* live_doc) {
    PyObject* d = dict();
    if (!d) return nullptr;
    set(d, "name", str(m.name));
    set(d, "hint", hint(m.hint));
    set(d, "doc", opt_str(m.doc ? m.doc : live_doc));
    return d;
  }

  PyObject* arg(const ArgRecord& a) {
    PyObject* d = dict();
    if (!d) return nullptr;
    set(d, "name", str(a.name));
    set(d, "hint", hint(a.hint));
    // An argument without a renderer is required, so both "default" and "default_hint" are None.
    if (a.render_default) {
      set(d, "default", str(a.render_default()));
      set(d, "default_hint", hint(a.default_hint));
    } else {
      set(d, "default", Py_NewRef(Py_None));
      set(d, "default_hint", Py_NewRef(Py_None));
    }
    return d;
  }

  PyObject* method(const MethodRecord& m, const char* live_doc) {
    PyObject* d = dict();
    if (!d) return nullptr;
    set(d, "name", str(m.name));
    set(d, "kind", keep(PyLong_FromLong(static_cast<long>(m.kind))));
    PyObject* args = list();
    for (std::size_t i = 0; args && i < m.arg_count; ++i) append(args, arg(m.args[i]));
    set(d, "args", args);
    set(d, "result", hint(m.result));
    set(d, "doc", opt_str(m.doc ? m.doc : live_doc));
    return d;
  }
};

// The doc a class registered for a property, or null.
const char* live_property_doc(int identity, const char* name) {
  // Identities outside the class table have no registered docs.
  if (identity < 0 || identity >= kClassCount) return nullptr;
  for (const PyGetSetDef& g : class_def(static_cast<ClassId>(identity)).getsets) {
    if (g.name && std::strcmp(g.name, name) == 0) return g.doc;
  }
  return nullptr;
}

// The doc a class registered for a method, without the text signature in front, or null.
const char* live_method_doc(int identity, const char* name) {
  if (identity < 0 || identity >= kClassCount) return nullptr;
  for (const PyMethodDef& m : class_def(static_cast<ClassId>(identity)).methods) {
    // A same-named entry without a doc is skipped and the search goes on.
    if (!m.ml_name || std::strcmp(m.ml_name, name) != 0 || !m.ml_doc) continue;
    // A registered doc may begin with its text signature, ending in "\n--\n\n". For "send($self,
    // data)\n--\n\nSend a message..." the result is "Send a message...". An empty remainder gives
    // null.
    const char* body = std::strstr(m.ml_doc, "\n--\n\n");
    const char* doc = body ? body + 5 : m.ml_doc;
    return *doc ? doc : nullptr;
  }
  return nullptr;
}

// Property records as dicts; one without a doc shows the doc its class registered.
PyObject* property_list(Builder& b, int id, const MemberRecord* items, std::size_t count) {
  PyObject* list = b.list();
  for (std::size_t i = 0; list && i < count; ++i)
    b.append(list, b.member(items[i], live_property_doc(id, items[i].name)));
  return list;
}

PyObject* build_records() {
  Builder b;
  PyObject* out = b.dict();
  if (!out) return nullptr;

  PyObject* classes = b.list();
  // If a dict cannot be made, the loop stops. The partial list is still stored, and the failure
  // flag makes the whole result be dropped.
  for (ClassRecord* r = g_class_records.load(std::memory_order_acquire); classes && r; r = r->next) {
    const int id = r->identity();
    PyObject* d = b.dict();
    if (!d) break;
    b.set(d, "name", b.str(r->name));
    b.set(d, "module", b.opt_str(r->module));
    b.set(d, "doc", b.opt_str(r->doc));
    // Method blocks carry only this identity, which joins them to their class's entry.
    b.set(d, "identity", b.keep(PyLong_FromLong(id)));
    b.set(d, "getters", property_list(b, id, r->getters, r->getter_count));
    b.set(d, "setters", property_list(b, id, r->setters, r->setter_count));
    PyObject* bases = b.list();
    for (std::size_t i = 0; bases && i < r->base_count; ++i) b.append(bases, b.hint(r->bases[i]));
    b.set(d, "bases", bases);
    b.append(classes, d);
  }
  b.set(out, "classes", classes);

  PyObject* blocks = b.list();
  for (MethodBlockRecord* r = g_method_block_records.load(std::memory_order_acquire); blocks && r; r = r->next) {
    const int id = r->identity();
    PyObject* d = b.dict();
    if (!d) break;
    b.set(d, "identity", b.keep(PyLong_FromLong(id)));
    b.set(d, "getters", property_list(b, id, r->getters, r->getter_count));
    b.set(d, "setters", property_list(b, id, r->setters, r->setter_count));
    PyObject* methods = b.list();
    for (std::size_t i = 0; methods && i < r->method_count; ++i) {
      b.append(methods, b.method(r->methods[i], live_method_doc(id, r->methods[i].name)));
    }
    b.set(d, "methods", methods);
    b.set(d, "file", b.str(r->file));
    b.set(d, "line", b.keep(PyLong_FromLong(r->line)));
    b.append(blocks, d);
  }
  b.set(out, "method_blocks", blocks);

  PyObject* enums = b.list();
  for (EnumRecord* r = g_enum_records.load(std::memory_order_acquire); enums && r; r = r->next) {
    PyObject* d = b.dict();
    if (!d) break;
    b.set(d, "identity", b.keep(PyLong_FromLong(r->identity())));
    b.set(d, "name", b.str(r->name));
    b.set(d, "doc", b.opt_str(r->doc));
    b.set(d, "module", b.opt_str(r->module));
    PyObject* variants = b.list();
    for (std::size_t i = 0; variants && i < r->variant_count; ++i) {
      PyObject* v = b.dict();
      if (!v) break;
      b.set(v, "name", b.str(r->variants[i].name));
      b.set(v, "doc", b.opt_str(r->variants[i].doc));
      b.append(variants, v);
    }
    b.set(d, "variants", variants);
    b.append(enums, d);
  }
  b.set(out, "enums", enums);

  // Releasing `out` frees every nested object already attached to it. The fallback message covers
  // a failure that left no exception set.
  if (b.failed) {
    Py_DECREF(out);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "could not convert the type-stub records");
    return nullptr;
  }
  return out;
}

}  // namespace

}  // namespace jorv::stubs

// The records as Python objects, for the stub tool: a dict with the lists "classes", "method_blocks" and
// "enums" in registry order. Call with the interpreter attached, after the module has been imported (the
// defaults of enumeration type are the module's cached variant instances). Returns a new reference, or
// null with an exception set.
extern "C" __attribute__((visibility("default"))) JORV_CATCHES_FORCED_UNWIND PyObject* jorv_voice_stub_records(void) {
  // No C++ exception may cross into the interpreter. A std::exception becomes a RuntimeError
  // carrying its message.
  try {
    return jorv::stubs::build_records();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception while reading the type-stub records");
  }
  return nullptr;
}
