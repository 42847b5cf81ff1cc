/*
 * Creates the module's two exception classes lazily and turns PyError values into live Python
 * exceptions. A PyError holds one of three things: an exception already fetched from the
 * interpreter, a builtin type with a text, or a text meant for JorvError or the panic class.
 * into_object builds the exception and attaches any notes, and restore raises it.
 * ModuleError::display gives the text a JorvError carries.
 */
#include "src/frame/error.hpp"

#include "base/panic.hpp"

namespace jorv {

namespace {

// Each cell holds a class that is created on its first request and then kept for the rest of the
// process.
OnceCell g_error_class;
OnceCell g_panic_class;

}  // namespace

PyResult<PyObject*> error_class() {
  return g_error_class.get_or_init([]() -> PyResult<Ref> {
    PyObject* cls = PyErr_NewExceptionWithDoc("jorv_voice.PyJorvError", "", PyExc_Exception, nullptr);
    // Failing to create JorvError is fatal; the pending error is cleared before the panic.
    if (!cls) {
      PyErr_Clear();
      base::panic("Failed to initialize new exception type.");
    }
    return Ref::steal(cls);
  });
}

PyResult<PyObject*> panic_exception_class() {
  return g_panic_class.get_or_init([]() -> PyResult<Ref> {
    PyObject* cls = PyErr_NewExceptionWithDoc(
        "jorv_voice.PanicException",
        "A broken invariant inside the module. The call that raised it did not complete; the process keeps "
        "running.",
        PyExc_BaseException, nullptr);
    // Unlike JorvError, a failure here is returned to the caller as the fetched exception.
    if (!cls) return Err{PyError::fetch()};
    return Ref::steal(cls);
  });
}

std::string ModuleError::display() const {
  switch (kind_) {
    case Kind::Crypto: return detail_;
    case Kind::InvalidGatewayUrl: return "invalid gateway URL: " + detail_;
    case Kind::InvalidAuthorization: return "invalid authorization: " + detail_;
    case Kind::InvalidChannel: return "invalid channel; must be in range 0..=63";
    case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
    case Kind::PoolStart: return "failed to start connection pool: " + detail_;
    case Kind::PoolShutDown: return "connection pool has been shut down";
    case Kind::RoomClosed: return "room has been closed";
    case Kind::JoinRoom: return "failed to join room: " + detail_;
    case Kind::InvalidRpcFormat: return "invalid rpc format: " + detail_;
    case Kind::RpcConversion: return "cannot convert room message into a Python object: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enum.
  base::panic("invalid module error kind");
}

PyError wrong_effect_type_into_exception(std::string_view expected_kind_name) {
  return PyError::jorv("effect is not of type " + std::string(expected_kind_name));
}

// ---- PyError ----

PyError PyError::jorv(std::string text) { return PyError(Kind::Jorv, nullptr, std::move(text)); }
PyError PyError::of(PyObject* type, std::string text) { return PyError(Kind::Builtin, type, std::move(text)); }
PyError PyError::panic(std::string text) { return PyError(Kind::Panic, nullptr, std::move(text)); }

PyError PyError::fetch() {
  PyObject* exc = PyErr_GetRaisedException();
  // PyErr_GetRaisedException returns null when nothing is raised, so a SystemError is built
  // instead and the caller still has an error to raise.
  if (!exc) return of(PyExc_SystemError, "attempted to fetch exception but none was set");
  PyError e(Kind::Object, nullptr, {});
  e.object_ = Ref::steal(exc);
  return e;
}

Ref new_str(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

namespace {

// Creates `cls(text)`; on failure returns the interpreter's exception object instead.
Ref instantiate(PyObject* cls, const std::string& text) {
  Ref arg = new_str(text);
  // If the argument cannot be built, the exception raised while building it becomes the result.
  if (!arg) return Ref::steal(PyErr_GetRaisedException());
  PyObject* exc = PyObject_CallOneArg(cls, arg.get());
  if (!exc) return Ref::steal(PyErr_GetRaisedException());
  return Ref::steal(exc);
}

}  // namespace

Ref PyError::into_object() && {
  Ref exc;
  switch (kind_) {
    case Kind::Object:
      exc = std::move(object_);
      break;
    case Kind::Builtin:
      exc = instantiate(type_, text_);
      break;
    case Kind::Jorv:
    case Kind::Panic: {
      PyResult<PyObject*> cls = kind_ == Kind::Jorv ? error_class() : panic_exception_class();
      // If the class cannot be made, its creation error is raised instead, and this error's notes
      // are not added.
      if (!cls.ok()) return std::move(cls).error().into_object();
      exc = instantiate(cls.value(), text_);
      break;
    }
  }
  // A note that cannot be encoded or added is skipped and its error cleared, so the remaining
  // notes still go on and no error stays pending.
  for (const std::string& note : notes_) {
    Ref n = new_str(note);
    if (!n) {
      PyErr_Clear();
      continue;
    }
    if (PyObject* r = PyObject_CallMethod(exc.get(), "add_note", "O", n.get())) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();
    }
  }
  return exc;
}

void PyError::restore() && {
  Ref exc = std::move(*this).into_object();
  // release hands the one reference to the interpreter, which now owns it as the raised exception.
  PyErr_SetRaisedException(exc.release());
}

}  // namespace jorv
