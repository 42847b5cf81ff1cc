// Core helpers of the Python layer: an owning object reference, the error on its way to Python, results,
// process-wide one-time cells and a scope that lets other Python threads run.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"

namespace jorv {

using base::Err;
using base::Unit;

// An owned (strong) reference to a Python object; may be empty.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : o_(Py_XNewRef(other.o_)) {}
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// An error on its way to Python: either an exception to build when it is raised (class + message),
// or an exception object that already exists (taken from the interpreter). Notes are attached when it is
// raised. Building the message text never touches the interpreter, so errors can be made without it.
class PyError {
 public:
  // JorvError carrying `text` (the display text of a failure).
  static PyError jorv(std::string text);
  // A built-in exception class (PyExc_TypeError, ...) with a message.
  static PyError of(PyObject* type, std::string text);
  static PyError type_error(std::string text) { return of(PyExc_TypeError, std::move(text)); }
  static PyError overflow_error(std::string text) { return of(PyExc_OverflowError, std::move(text)); }
  static PyError value_error(std::string text) { return of(PyExc_ValueError, std::move(text)); }
  static PyError runtime_error(std::string text) { return of(PyExc_RuntimeError, std::move(text)); }
  // The module's fatal-error exception (PanicException) with the message of a broken invariant.
  static PyError panic(std::string text);
  // Takes the interpreter's current exception (a SystemError if none is set). Needs the thread attached.
  static PyError fetch();

  PyError& add_note(std::string note) {
    notes_.push_back(std::move(note));
    return *this;
  }

  // What was wrong with an argument's value, said once its name is known ("-1 is outside 0..=255"): see
  // name_argument.
  PyError& with_value_detail(std::string detail) {
    value_detail_ = std::move(detail);
    return *this;
  }
  // Names the argument (or property) whose conversion failed: the note "while processing '{name}'", and for
  // an error that holds a value detail, ": {name} {detail}" after its message, so that the message alone
  // says which setting was refused.
  PyError& name_argument(std::string_view name) {
    if (!value_detail_.empty()) text_ += ": " + std::string(name) + " " + std::exchange(value_detail_, {});
    return add_note("while processing '" + std::string(name) + "'");
  }

  // Sets the error as the interpreter's current exception. Needs the thread attached.
  void restore() &&;
  // Builds the exception object (for futures and tests). Needs the thread attached.
  Ref into_object() &&;

  // The message for errors built from text (empty for fetched exceptions).
  const std::string& text() const { return text_; }

 private:
  enum class Kind { Builtin, Jorv, Panic, Object };
  PyError(Kind kind, PyObject* type, std::string text) : kind_(kind), type_(type), text_(std::move(text)) {}
  Kind kind_;
  PyObject* type_ = nullptr;  // borrowed built-in class for Kind::Builtin
  std::string text_;
  Ref object_;                // the exception for Kind::Object
  std::vector<std::string> notes_;
  std::string value_detail_;
};

template <class T>
using PyResult = base::Result<T, PyError>;
using PyVoid = PyResult<Unit>;

// A str from UTF-8 text; invalid sequences become U+FFFD, so outside input never fails to convert.
Ref new_str(std::string_view text);

// A process-wide one-time cell for an object that lives for the rest of the process. A filled cell is read
// without locking; the first thread that finds it empty runs the initialiser while others wait (detached
// from the interpreter, so an initialiser that runs Python code cannot deadlock against a waiter); a failed
// initialiser leaves the cell empty for a later attempt.
class OnceCell {
 public:
  template <class Init>  // Init: () -> PyResult<Ref>
  PyResult<PyObject*> get_or_init(Init&& init) {
    if (PyObject* o = value_.load(std::memory_order_acquire)) return o;
    PyThreadState* ts = PyEval_SaveThread();
    base::MutexLock lock(mutex_);
    PyEval_RestoreThread(ts);
    if (PyObject* o = value_.load(std::memory_order_acquire)) return o;
    PyResult<Ref> made = init();
    if (!made.ok()) return Err{std::move(made).error()};
    PyObject* o = std::move(made).value().release();  // kept for the rest of the process
    value_.store(o, std::memory_order_release);
    return o;
  }
  PyObject* peek() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  base::Mutex mutex_;  // held by the one caller that makes the value; the value itself is read without it
};

// Lets other Python threads run while slow native work (key derivation, model load, waiting) runs.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  // May end the thread (a daemon thread at interpreter exit): that unwinding must pass through here.
  ~AllowThreads() noexcept(false) { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn` with the GIL released (the thread state detached) and returns its result.
template <class Fn>
auto without_interpreter(Fn&& fn) -> decltype(fn()) {
  AllowThreads scope;
  return fn();
}

}  // namespace jorv
