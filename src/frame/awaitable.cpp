#include "src/frame/awaitable.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "brenn/common/quic/runtime_exit.hpp"

namespace jorv {

namespace {

// Settles a future on its loop's thread unless it is already done (cancelled meanwhile).
// Arguments: future, is_error (bool), value.
PyObject* deliver(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "deliver() takes 3 arguments");
    return nullptr;
  }
  PyObject* future = args[0];
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  const char* method = args[1] == Py_True ? "set_exception" : "set_result";
  Ref r = Ref::steal(PyObject_CallMethod(future, method, "(O)", args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyMethodDef deliver_def = {"deliver", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&deliver)),
                           METH_FASTCALL, nullptr};

// The future's done callback: notes a cancellation. `self` is a capsule holding a weak_ptr<Completion>.
PyObject* on_done(PyObject* self, PyObject* future) {
  auto* weak = static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(self, "jorv.completion"));
  if (!weak) return nullptr;
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    if (std::shared_ptr<Completion> c = weak->lock()) c->mark_cancelled();
  }
  Py_RETURN_NONE;
}
PyMethodDef on_done_def = {"on_done", &on_done, METH_O, nullptr};

void delete_weak(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Completion>*>(PyCapsule_GetPointer(capsule, "jorv.completion"));
}

// Who may attach to the interpreter: open until the exit hook closes it, for good. The hook waits until
// every thread that attached has left. Never destroyed: detached threads use it until the process ends.
struct Gate {
  std::mutex mutex;
  std::condition_variable left;
  std::size_t inside = 0;
  bool closed = false;
};
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// Set on the shared runtime's workers, which keep their thread state once they have made it.
thread_local bool t_runtime_worker = false;
thread_local bool t_thread_state_kept = false;

// The exit hook: closes the gate, stops the pools' runtimes (their threads must not run while the process
// destroys its static objects) and waits, detached, for the threads still attached.
PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
  }
  Py_BEGIN_ALLOW_THREADS
  brenn::common::quic::stop_all_runtimes(std::chrono::seconds(2));
  {
    // Let go before the interpreter is taken again: a thread that holds it may be on its way in.
    std::unique_lock lock(g.mutex);
    g.left.wait(lock, [&] { return g.inside == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}
PyMethodDef close_gate_def = {"_jorv_voice_exit", &close_gate, METH_NOARGS, nullptr};

}  // namespace

Attached::Attached() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.closed) return;
    ++g.inside;
  }
  entered_ = true;
  if (t_runtime_worker && !t_thread_state_kept) {
    // The worker's first attachment makes the thread state it keeps: never released, only detached.
    (void)PyGILState_Ensure();
    t_thread_state_kept = true;
    pinned_ = true;
  } else {
    state_ = PyGILState_Ensure();
  }
}

Attached::~Attached() {
  if (!entered_) return;
  if (pinned_) {
    (void)PyEval_SaveThread();
  } else {
    PyGILState_Release(state_);
  }
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.inside == 0) g.left.notify_all();
}

PyVoid install_exit_hook() {
  static bool installed = false;  // once per process (a re-import finds it there); under the interpreter
  if (installed) return Unit{};
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return Err{PyError::fetch()};
  Ref hook = Ref::steal(PyCFunction_New(&close_gate_def, nullptr));
  if (!hook) return Err{PyError::fetch()};
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return Err{PyError::fetch()};
  installed = true;
  return Unit{};
}

asio::io_context& awaitable_runtime() {
  static asio::io_context* runtime = [] {
    auto* ctx = new asio::io_context();  // never destroyed: its workers are never joined
    auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
      std::thread([ctx]() JORV_CATCHES_FORCED_UNWIND {
        t_runtime_worker = true;
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended; its unwinding must go on
          } catch (...) {
            // A task's exception must not end the worker; the task wrapper already reported it.
          }
        }
      }).detach();
    }
    return ctx;
  }();
  return *runtime;
}

Completion::Completion(Ref loop, Ref future, Ref context)
    : loop_(std::move(loop)), future_(std::move(future)), context_(std::move(context)) {}

Completion::~Completion() {
  Attached attached;
  if (!attached) {
    // The interpreter is exiting: the objects cannot be released any more; leave them.
    loop_.release();
    future_.release();
    context_.release();
    return;
  }
  loop_ = Ref();
  future_ = Ref();
  context_ = Ref();
}

void Completion::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled()) {
      cancel_hook_ = std::move(hook);
      return;
    }
  }
  if (hook) hook();  // already cancelled: run it now, outside the lock
}

void Completion::mark_cancelled() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    hook = std::move(cancel_hook_);
  }
  if (hook) {
    AllowThreads detached;
    hook();
  }
}

void Completion::complete(std::function<PyResult<Ref>()> make_result) {
  if (completed_.exchange(true) || cancelled()) return;
  Attached attached;
  if (!attached) {
    // Nobody waits any more; what the function holds must not be released without the interpreter.
    new std::function<PyResult<Ref>()>(std::move(make_result));
    return;
  }
  {
    std::function<PyResult<Ref>()> make = std::move(make_result);  // released while attached
    PyResult<Ref> value = make();
    bool is_error = !value.ok();
    Ref object = is_error ? std::move(value).error().into_object() : std::move(value).value();
    Ref callback = Ref::steal(PyCFunction_New(&deliver_def, nullptr));
    Ref method = Ref::steal(PyUnicode_FromString("call_soon_threadsafe"));
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "context"));
    if (callback && method && kwnames && object) {
      PyObject* call_args[] = {loop_.get(), callback.get(), future_.get(), is_error ? Py_True : Py_False,
                               object.get(), context_.get()};
      Ref handle = Ref::steal(PyObject_VectorcallMethod(method.get(), call_args, 5, kwnames.get()));
      if (!handle) PyErr_Clear();  // the loop is closed: nobody waits for the result any more
    } else {
      PyErr_Clear();
    }
  }
}

void Completion::fail(PyError error) {
  auto shared = std::make_shared<PyError>(std::move(error));
  complete([shared]() -> PyResult<Ref> { return Err{std::move(*shared)}; });
}

PyResult<Awaitable> new_awaitable() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return Err{PyError::fetch()};
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return Err{PyError::fetch()};
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return Err{PyError::fetch()};
  Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return Err{PyError::fetch()};
  Ref context = Ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return Err{PyError::fetch()};

  auto completion = std::make_shared<Completion>(loop, future, std::move(context));
  auto* weak = new std::weak_ptr<Completion>(completion);
  Ref capsule = Ref::steal(PyCapsule_New(weak, "jorv.completion", &delete_weak));
  if (!capsule) {
    delete weak;
    return Err{PyError::fetch()};
  }
  Ref callback = Ref::steal(PyCFunction_New(&on_done_def, capsule.get()));
  if (!callback) return Err{PyError::fetch()};
  Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return Err{PyError::fetch()};
  return Awaitable{std::move(future), std::move(completion)};
}

}  // namespace jorv
