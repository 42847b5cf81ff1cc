// The module's entry point, definition and body: registers JorvError, the classes of the class list
// (class_list.hpp) and __version__.
#include <exception>
#include <string>

#include "base/panic.hpp"
#include "jorv_version.hpp"
#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"
#include "src/frame/classes.hpp"
#include "src/frame/error.hpp"
#include "src/frame/stream_read.hpp"

namespace jorv {
namespace {

constexpr const char* kModuleDoc =
    "JORV Python module.\n"
    "\n"
    "Provides Python bindings for JORV voice chat SDK, including:\n"
    "- Room connections and networking\n"
    "- Audio encoding/decoding with Opus codec\n"
    "- Audio processing pipeline (VAD, APM, VI, custom effects)\n"
    "- Token generation for authentication\n"
    "\n"
    "Example:\n"
    "    ```python\n"
    "    import asyncio\n"
    "    from jorv_voice import (JorvAudioDecoderConfig, JorvAudioEncoderConfig, JorvConnectionPool,\n"
    "                            JorvDecoder, JorvEncoder, JorvTokenGenerator)\n"
    "\n"
    "    async def main():\n"
    "        # Server-side only: the access key is a secret.\n"
    "        generator = JorvTokenGenerator.generate()\n"
    "        token = generator.sign('{\"uid\": \"alice\", \"rid\": \"lobby\"}')\n"
    "\n"
    "        async with JorvConnectionPool() as pool:\n"
    "            room = pool.join_room(\"gateway.example.com\", token=token)\n"
    "            own_peer_id, room_id, customer = await room.joined()\n"
    "            encoder = JorvEncoder(JorvAudioEncoderConfig())\n"
    "            decoders = {}\n"
    "            async for rpc in room.rpcs():\n"
    "                if \"PeerJoined\" in rpc:\n"
    "                    peer_id = rpc[\"PeerJoined\"][\"peer_id\"]\n"
    "                    decoders[peer_id] = JorvDecoder(JorvAudioDecoderConfig())\n"
    "                elif \"PeerLeft\" in rpc:\n"
    "                    decoders.pop(rpc[\"PeerLeft\"][\"peer_id\"], None)\n"
    "\n"
    "    asyncio.run(main())\n"
    "    ```\n";

// Appends `name` to the module's __all__ (created on first use) and sets the attribute.
PyVoid add_module_object(PyObject* module, const char* name, PyObject* value) {
  // PyObject_GetAttrString returns a new reference, or null with an exception set; only an
  // AttributeError means __all__ is absent, and any other failure is returned as the error.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  Ref all_ref;
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Err{PyError::fetch()};
    PyErr_Clear();
    // The new empty list is set on the module as __all__ before any name is appended, so the
    // module attribute and all_ref refer to the same list.
    all_ref = Ref::steal(PyList_New(0));
    if (!all_ref || PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) return Err{PyError::fetch()};
  } else {
    all_ref = Ref::steal(all);
    // An existing __all__ that is not a list is refused with a TypeError rather than appended to.
    if (!PyList_Check(all_ref.get())) {
      return Err{PyError::type_error("'" + type_qualname(all_ref.get()) + "' object is not an instance of 'list'")};
    }
  }
  PyObject* interned = PyUnicode_InternFromString(name);
  // Interning or appending failing here panics rather than returning an error; Py_XDECREF covers
  // the case where interning itself returned null.
  if (!interned || PyList_Append(all_ref.get(), interned) < 0) {
    Py_XDECREF(interned);
    PyErr_Clear();
    base::panic("could not append __name__ to __all__");
  }
  Py_DECREF(interned);
  // PyObject_SetAttrString takes its own reference to value, so the caller still owns the one it
  // passed.
  if (PyObject_SetAttrString(module, name, value) < 0) return Err{PyError::fetch()};
  return Unit{};
}

PyVoid add_module_string(PyObject* module, const char* name, const char* text) {
  // A null Ref means the string could not be made and its exception is pending, which fetch turns
  // into the returned error.
  Ref s = new_str(text);
  if (!s) return Err{PyError::fetch()};
  return add_module_object(module, name, s.get());
}

PyVoid add_class_to_module(PyObject* module, ClassId id) {
  // The class's registered name is used twice: as the module attribute and as its entry in
  // __all__.
  PyTypeObject* cls = class_object(id);
  return add_module_object(module, class_info(id).name, reinterpret_cast<PyObject*>(cls));
}

PyVoid module_exec(PyObject* module) {
  // JorvError is added first, so it heads __all__; the classes follow in id order from 0 to
  // kClassCount - 1, and the first failure ends the body with that error.
  PyResult<PyObject*> error = error_class();
  if (!error.ok()) return Err{std::move(error).error()};
  PyVoid added = add_module_object(module, "JorvError", error.value());
  if (!added.ok()) return added;
  for (int i = 0; i < kClassCount; ++i) {
    added = add_class_to_module(module, static_cast<ClassId>(i));
    if (!added.ok()) return added;
  }
  // Awaitables and stream reads are initialised only after every class has been added; a failure
  // in either ends the body.
  added = init_awaitables();
  if (!added.ok()) return added;
  added = init_stream_reads();
  if (!added.ok()) return added;
  // __version__ goes through add_module_object, so it is listed in __all__ as well.
  return add_module_string(module, "__version__", kVersion);
}

// The execution slot: a fatal error inside becomes the import's exception instead of ending the process.
int exec_slot(PyObject* module) {
  // A null module keeps any exception already pending, otherwise it sets a SystemError; -1 tells
  // the import machinery that the body failed.
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module body called without a module");
    return -1;
  }
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module body called with an object that is not a module");
    return -1;
  }
  // The class objects and cached instances live for the process and belong to the interpreter that made
  // them: no interpreter other than the main one may import the module, shared GIL or not.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "module jorv_voice does not support loading in subinterpreters");
    return -1;
  }
  // On success run_entry yields a new reference to None, which is dropped; null means the failure
  // is already set as the Python exception.
  PyObject* r = detail::run_entry([&]() -> PyResult<Ref> {
    PyVoid done = module_exec(module);
    if (!done.ok()) return Err{std::move(done).error()};
    return Ref::borrow(Py_None);
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The slot list holds the exec slot, a declaration that the module does not need the GIL on
// free-threaded builds, and a refusal of multiple interpreters; a zero entry ends it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // Class objects and cached instances are process-wide, so one interpreter per process may import it.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The module has no functions of its own; the table is only its sentinel.
PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

// m_size of 0 means the module keeps no per-module state, and the slots make this a multi-phase
// initialisation.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "jorv_voice", kModuleDoc, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace jorv

// It is exported with default visibility so the loader can find it by name; PyModuleDef_Init
// returns the definition, and the exec slot runs later in the import.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_jorv_voice() {
  return PyModuleDef_Init(&jorv::module_def);
}
