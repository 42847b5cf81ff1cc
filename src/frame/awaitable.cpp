#include "src/frame/awaitable.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "brenn/common/runtime/runtime_exit.hpp"
#include "src/frame/binding.hpp"

namespace jorv {

namespace detail {

struct Settlement {
  std::uint64_t slot = 0;
  std::function<PyResult<Ref>()> make;
};

}  // namespace detail

namespace {

// Names the awaitables call, interned once by init_awaitables() (under the interpreter, before any use).
struct Names {
  PyObject* create_future;
  PyObject* done;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* add_reader;
  PyObject* call_soon;
  PyObject* hub_attribute;
  PyObject* context_kwnames;  // ("context",)
  PyObject* loop_kwnames;     // ("loop",)
};
Names g_names{};
PyTypeObject* g_hub_type = nullptr;
OnceCell g_get_running_loop;  // asyncio.get_running_loop
OnceCell g_hubs_by_loop;      // weakref.WeakKeyDictionary for loops that take no attributes

// ---- the hub of one loop ----

// Everything of a hub that only its loop's thread touches (with the GIL held).
struct HubState {
  struct Waiting {
    Ref future;
    Ref context;  // empty for a future its owner watches (LoopSlot::waiting_owned): no done callback
    std::shared_ptr<Completion> completion;
  };
  std::shared_ptr<detail::LoopWake> wake;
  Ref drain;              // the bound _drain that the loop calls when the eventfd is readable
  Ref on_done;            // the bound _on_done, the done callback of every waiting future
  Ref rest;               // the bound _rest, called soon after a drain (see schedule_rest)
  bool rest_due = false;  // a _rest is scheduled
  // On a loop whose call_soon is asyncio's own: the loop's ready queue's bound append and one handle that
  // runs _rest, queued again for each rest (see schedule_rest); empty on other loops.
  Ref ready_append;
  Ref rest_handle;
  // On a loop whose create_future is asyncio's own: the future class it makes (see create_future).
  Ref future_type;
  std::uint64_t next_slot = 1;
  std::unordered_map<std::uint64_t, Waiting> waiting;
  std::unordered_map<PyObject*, std::uint64_t> slot_of;  // waiting future -> its slot
};

struct HubObject {
  PyObject ob_base;  // PyObject_HEAD
  HubState* state;
};

HubState* state_of(PyObject* hub) { return reinterpret_cast<HubObject*>(hub)->state; }

Ref call_method0(PyObject* object, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(object, name)); }
Ref call_one(PyObject* callable, PyObject* arg) { return Ref::steal(PyObject_CallOneArg(callable, arg)); }
Ref call_method1(PyObject* object, PyObject* name, PyObject* arg) {
  return Ref::steal(PyObject_CallMethodOneArg(object, name, arg));
}

// Runs the completion's `make` on the loop's thread; a C++ exception inside fails the future.
PyResult<Ref> make_value(std::function<PyResult<Ref>()>& make) {
  try {
    return make();
  } catch (const base::Panic& p) {
    return Err{PyError::panic(p.message())};
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return Err{PyError::panic(e.what())};
  } catch (...) {
    return Err{PyError::panic("unknown C++ exception")};
  }
}

// Sets the result of a future nobody else has settled. The hub's done callback goes first, so that
// settling it schedules only the waiters' own callbacks.
void settle(HubState& s, detail::Settlement& item) {
  auto it = s.waiting.find(item.slot);
  if (it == s.waiting.end()) return;  // cancelled, and its done callback has tidied up
  Ref is_done = call_method0(it->second.future.get(), g_names.done);
  if (!is_done) {
    PyErr_Clear();
    return;
  }
  const bool watched = static_cast<bool>(it->second.context);
  if (is_done.get() != Py_False) {
    // Cancelled: a watched future's done callback is on its way and tidies up; an owned one goes now
    // (out of the table before it is released, which may run Python code).
    if (!watched) {
      HubState::Waiting w = std::move(it->second);
      s.waiting.erase(it);
    }
    return;
  }
  // Out of the tables before any Python code runs: that code may start awaitables of its own.
  HubState::Waiting w = std::move(it->second);
  s.waiting.erase(it);
  if (watched) s.slot_of.erase(w.future.get());

  const bool entered = watched && PyContext_Enter(w.context.get()) == 0;
  if (watched && !entered) PyErr_Clear();
  PyResult<Ref> value = make_value(item.make);
  const bool is_error = !value.ok();
  Ref object = is_error ? std::move(value).error().into_object() : std::move(value).value();
  if (watched) {
    Ref removed = call_method1(w.future.get(), g_names.remove_done_callback, s.on_done.get());
    if (!removed) PyErr_Clear();
  }
  if (object) {
    Ref r = call_method1(w.future.get(), is_error ? g_names.set_exception : g_names.set_result, object.get());
    if (r) {
      w.completion->mark_settled();
    } else {
      PyErr_Clear();
    }
  } else {
    // The value could not be built: the future fails with that error instead.
    Ref error = PyError::fetch().into_object();
    Ref r = error ? call_method1(w.future.get(), g_names.set_exception, error.get()) : Ref();
    if (!r) PyErr_Clear();
  }
  if (entered && PyContext_Exit(w.context.get()) < 0) PyErr_Clear();
}

PyResult<Ref> running_loop();

// After a drain the loop is awake: the settled futures' tasks run in its next turn, and results that come
// meanwhile write nothing to the eventfd. _rest, scheduled behind those tasks, lets the list wake the
// loop again and settles what came, so it is not later than a wake would have been (a wake written
// during those tasks is seen by the loop's next poll, after them too). When it cannot be scheduled, the
// loop wakes itself for what came. The loop is looked up each time: a hub that held it would keep alive
// a loop that takes no attributes, whose hub the weak table keeps.
//
// Every drain schedules a rest, so on asyncio's own loops the rest does not go through call_soon, which
// builds a Handle in Python each time (about as much work as the rest of the drain): the hub's one handle
// is appended to the loop's ready queue itself, which is what call_soon does with the handle it builds.
// A rest is never queued twice (`rest_due`), so the handle is in the queue at most once.
void schedule_rest(PyObject* self) {
  HubState* s = state_of(self);
  if (s == nullptr || s->rest_due) return;
  if (s->ready_append && s->rest_handle) {
    if (Ref r = call_one(s->ready_append.get(), s->rest_handle.get())) {
      s->rest_due = true;
      return;
    }
    PyErr_Clear();
  }
  PyResult<Ref> loop = s->rest ? running_loop() : Err{PyError::runtime_error("the hub is cleared")};
  Ref handle = loop.ok() ? call_method1(std::move(loop).value().get(), g_names.call_soon, s->rest.get()) : Ref();
  if (!handle) {
    PyErr_Clear();
    s->wake->rest_or_wake();
    return;
  }
  s->rest_due = true;
}

// Schedules the rest when it goes, also when a drain is left by an exception: a loop left awake would
// never be woken again.
struct RestAfterDrain {
  PyObject* hub;
  explicit RestAfterDrain(PyObject* h) : hub(h) {}
  RestAfterDrain(const RestAfterDrain&) = delete;
  RestAfterDrain& operator=(const RestAfterDrain&) = delete;
  ~RestAfterDrain() {
    try {
      schedule_rest(hub);
    } catch (...) {
      // Only a broken invariant throws there; the loop must still not be left awake.
      if (HubState* s = state_of(hub)) s->wake->rest_or_wake();
    }
  }
};

// hub._drain(): the loop's reader callback.
PyObject* hub_drain(PyObject* self, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    HubState* s = state_of(self);
    if (s == nullptr) return Ref::borrow(Py_None);
    std::shared_ptr<detail::LoopWake> wake = s->wake;
    const RestAfterDrain rest{self};
    wake->drain([&](detail::Settlement&& item) {
      if (HubState* current = state_of(self)) settle(*current, item);
    });
    return Ref::borrow(Py_None);
  });
}

// hub._rest(): soon after a drain, once the tasks it woke have run.
PyObject* hub_rest(PyObject* self, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    HubState* s = state_of(self);
    if (s == nullptr) return Ref::borrow(Py_None);
    s->rest_due = false;
    std::shared_ptr<detail::LoopWake> wake = s->wake;
    if (!wake->rest()) return Ref::borrow(Py_None);
    const RestAfterDrain again{self};
    wake->drain_awake([&](detail::Settlement&& item) {
      if (HubState* current = state_of(self)) settle(*current, item);
    });
    return Ref::borrow(Py_None);
  });
}

// hub._on_done(future): a waiting future is done by another hand (cancelled, mostly): its task is told.
PyObject* hub_on_done(PyObject* self, PyObject* future) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    HubState* s = state_of(self);
    if (s == nullptr) return Ref::borrow(Py_None);
    auto f = s->slot_of.find(future);
    if (f == s->slot_of.end()) return Ref::borrow(Py_None);
    const std::uint64_t slot = f->second;
    s->slot_of.erase(f);
    auto it = s->waiting.find(slot);
    if (it == s->waiting.end()) return Ref::borrow(Py_None);
    std::shared_ptr<Completion> done = std::move(it->second.completion);
    s->waiting.erase(it);
    done->mark_cancelled();
    return Ref::borrow(Py_None);
  });
}

PyMethodDef hub_methods[] = {
    {"_drain", &hub_drain, METH_NOARGS, nullptr},
    {"_on_done", &hub_on_done, METH_O, nullptr},
    {"_rest", &hub_rest, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int hub_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  HubState* s = state_of(self);
  if (s == nullptr) return 0;
  Py_VISIT(s->drain.get());
  Py_VISIT(s->on_done.get());
  Py_VISIT(s->rest.get());
  Py_VISIT(s->ready_append.get());
  Py_VISIT(s->rest_handle.get());
  Py_VISIT(s->future_type.get());
  for (auto& [slot, w] : s->waiting) {
    Py_VISIT(w.future.get());
    Py_VISIT(w.context.get());
  }
  return 0;
}

int hub_clear(PyObject* self) {
  HubState* s = state_of(self);
  if (s == nullptr) return 0;
  // Moved out first: releasing them runs arbitrary code, which must find the hub consistent.
  Ref drain = std::move(s->drain);
  Ref on_done = std::move(s->on_done);
  Ref rest = std::move(s->rest);
  Ref ready_append = std::move(s->ready_append);
  Ref rest_handle = std::move(s->rest_handle);
  Ref future_type = std::move(s->future_type);
  auto waiting = std::move(s->waiting);
  s->waiting.clear();
  s->slot_of.clear();
  return 0;
}

void hub_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete std::exchange(reinterpret_cast<HubObject*>(self)->state, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot hub_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&hub_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&hub_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&hub_clear)},
    {Py_tp_methods, hub_methods},
    {0, nullptr},
};
PyType_Spec hub_spec = {"jorv_voice._LoopHub", sizeof(HubObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, hub_slots};

// A new hub for `loop`, its eventfd watched by the loop.
PyResult<Ref> new_hub(PyObject* loop) {
  std::shared_ptr<detail::LoopWake> wake = detail::LoopWake::create();
  if (!wake) return Err{PyError::of(PyExc_OSError, std::string("eventfd: ") + std::strerror(errno))};
  const int fd = wake->fd();
  auto* object = PyObject_GC_New(HubObject, g_hub_type);
  if (object == nullptr) return Err{PyError::fetch()};
  object->state = nullptr;
  Ref hub = Ref::steal(reinterpret_cast<PyObject*>(object));
  auto state = std::make_unique<HubState>();
  state->wake = std::move(wake);
  state->drain = Ref::steal(PyCFunction_New(&hub_methods[0], hub.get()));
  state->on_done = Ref::steal(PyCFunction_New(&hub_methods[1], hub.get()));
  state->rest = Ref::steal(PyCFunction_New(&hub_methods[2], hub.get()));
  if (!state->drain || !state->on_done || !state->rest) return Err{PyError::fetch()};
  Ref fd_object = Ref::steal(PyLong_FromLong(fd));
  if (!fd_object) return Err{PyError::fetch()};
  PyObject* drain = state->drain.get();
  object->state = state.release();
  PyObject_GC_Track(hub.get());
  PyObject* args[] = {loop, fd_object.get(), drain};
  Ref added =
      Ref::steal(PyObject_VectorcallMethod(g_names.add_reader, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!added) {
    if (PyErr_ExceptionMatches(PyExc_NotImplementedError)) {
      PyErr_Clear();
      return Err{PyError::runtime_error("jorv_voice needs an event loop that can watch file descriptors (add_reader)")};
    }
    return Err{PyError::fetch()};
  }
  return hub;
}

PyResult<Ref> new_weak_table() {
  Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
  if (!weakref) return Err{PyError::fetch()};
  Ref table = Ref::steal(PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr));
  if (!table) return Err{PyError::fetch()};
  return table;
}

// What asyncio's own loops schedule with, as a tuple: BaseEventLoop.call_soon and _call_soon, events.Handle,
// the type of the ready queue (collections.deque), BaseEventLoop.create_future and the class it makes
// (futures.Future).
enum StockLoop : Py_ssize_t {
  kCallSoon,
  kCallSoonInner,
  kHandleType,
  kDequeType,
  kCreateFuture,
  kFutureType,
  kStockParts
};
OnceCell g_stock_loop;

PyResult<Ref> attribute_of_module(const char* module, const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(module));
  if (!m) return Err{PyError::fetch()};
  Ref a = Ref::steal(PyObject_GetAttrString(m.get(), name));
  if (!a) return Err{PyError::fetch()};
  return a;
}

PyResult<Ref> find_stock_loop() {
  JORV_TRY(Ref base, attribute_of_module("asyncio.base_events", "BaseEventLoop"));
  Ref call_soon = Ref::steal(PyObject_GetAttrString(base.get(), "call_soon"));
  Ref inner = call_soon ? Ref::steal(PyObject_GetAttrString(base.get(), "_call_soon")) : Ref();
  if (!inner) return Err{PyError::fetch()};
  JORV_TRY(Ref handle_type, attribute_of_module("asyncio.events", "Handle"));
  JORV_TRY(Ref deque_type, attribute_of_module("collections", "deque"));
  Ref create = Ref::steal(PyObject_GetAttrString(base.get(), "create_future"));
  if (!create) return Err{PyError::fetch()};
  JORV_TRY(Ref future_type, attribute_of_module("asyncio.futures", "Future"));
  Ref parts = Ref::steal(PyTuple_Pack(kStockParts, call_soon.get(), inner.get(), handle_type.get(), deque_type.get(),
                                      create.get(), future_type.get()));
  if (!parts) return Err{PyError::fetch()};
  return parts;
}

bool same_attribute(PyObject* type, const char* name, PyObject* expected) {
  Ref found = Ref::steal(PyObject_GetAttrString(type, name));
  if (!found) PyErr_Clear();
  return found.get() == expected;
}

// Lets the hub queue its rests itself on a loop that schedules the way asyncio's own loops do: its class
// keeps BaseEventLoop's call_soon and _call_soon, and its ready queue is a deque. The handle holds the loop,
// as a scheduled call_soon handle does; the loop holds the hub (an attribute), and the collector sees both
// sides. Other loops, and any failure here, keep call_soon.
void queue_rests_directly(HubState& s, PyObject* loop) {
  PyResult<PyObject*> found = g_stock_loop.get_or_init(&find_stock_loop);
  if (!found.ok() || !s.rest) return;  // the error is dropped: call_soon stays
  PyObject* stock = found.value();
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (!same_attribute(type, "call_soon", PyTuple_GET_ITEM(stock, kCallSoon)) ||
      !same_attribute(type, "_call_soon", PyTuple_GET_ITEM(stock, kCallSoonInner))) {
    return;
  }
  Ref ready = Ref::steal(PyObject_GetAttrString(loop, "_ready"));
  const int is_deque = ready ? PyObject_IsInstance(ready.get(), PyTuple_GET_ITEM(stock, kDequeType)) : -1;
  Ref append = is_deque == 1 ? Ref::steal(PyObject_GetAttrString(ready.get(), "append")) : Ref();
  Ref no_args = append ? Ref::steal(PyTuple_New(0)) : Ref();
  PyObject* args[] = {s.rest.get(), no_args.get(), loop, Py_None};
  Ref handle =
      no_args ? Ref::steal(PyObject_Vectorcall(PyTuple_GET_ITEM(stock, kHandleType), args, 4, nullptr)) : Ref();
  if (!handle) {
    PyErr_Clear();
    return;
  }
  s.ready_append = std::move(append);
  s.rest_handle = std::move(handle);
}

// Lets the hub make the futures of a loop whose class keeps BaseEventLoop.create_future itself, as that
// method does (`Future(loop=loop)`), without running the method's Python frame for each one. Other loops,
// and any failure here, keep create_future.
void create_futures_directly(HubState& s, PyObject* loop) {
  PyResult<PyObject*> found = g_stock_loop.get_or_init(&find_stock_loop);
  if (!found.ok()) return;  // the error is dropped: create_future stays
  PyObject* stock = found.value();
  if (!same_attribute(reinterpret_cast<PyObject*>(Py_TYPE(loop)), "create_future",
                      PyTuple_GET_ITEM(stock, kCreateFuture))) {
    return;
  }
  s.future_type = Ref::borrow(PyTuple_GET_ITEM(stock, kFutureType));
}

// The hub of `loop`, made on first use. It is kept as an attribute of the loop (or, for a loop that takes
// no attributes, in a weak-keyed table), so it lives as long as the loop does.
PyResult<Ref> hub_of(PyObject* loop) {
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttr(loop, g_names.hub_attribute, &found) < 0) PyErr_Clear();
  if (found != nullptr && Py_IS_TYPE(found, g_hub_type)) return Ref::steal(found);
  Py_XDECREF(found);
  if (PyObject* table = g_hubs_by_loop.peek()) {
    found = PyObject_GetItem(table, loop);
    if (found != nullptr && Py_IS_TYPE(found, g_hub_type)) return Ref::steal(found);
    Py_XDECREF(found);
    PyErr_Clear();
  }
  JORV_TRY(Ref hub, new_hub(loop));
  create_futures_directly(*state_of(hub.get()), loop);
  if (PyObject_SetAttr(loop, g_names.hub_attribute, hub.get()) == 0) {
    // Only here: a hub in the weak table must not hold its loop, which the handle does.
    queue_rests_directly(*state_of(hub.get()), loop);
    return hub;
  }
  PyErr_Clear();
  JORV_TRY(PyObject * table, g_hubs_by_loop.get_or_init(&new_weak_table));
  if (PyObject_SetItem(table, loop, hub.get()) < 0) return Err{PyError::fetch()};
  return hub;
}

PyResult<Ref> find_get_running_loop() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return Err{PyError::fetch()};
  Ref get = Ref::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get) return Err{PyError::fetch()};
  return get;
}

PyResult<Ref> running_loop() {
  JORV_TRY(PyObject * get, g_get_running_loop.get_or_init(&find_get_running_loop));
  Ref loop = Ref::steal(PyObject_CallNoArgs(get));
  if (!loop) return Err{PyError::fetch()};
  return loop;
}

PyResult<Ref> create_future(PyObject* loop, PyObject* hub = nullptr) {
  HubState* s = hub != nullptr ? state_of(hub) : nullptr;
  if (s != nullptr && s->future_type) {
    PyObject* args[] = {loop};
    Ref future = Ref::steal(PyObject_Vectorcall(s->future_type.get(), args, 0, g_names.loop_kwnames));
    if (!future) return Err{PyError::fetch()};
    return future;
  }
  Ref future = call_method0(loop, g_names.create_future);
  if (!future) return Err{PyError::fetch()};
  return future;
}

// A new future of `loop`, already resolved to `value` (or failed with its error).
PyResult<Ref> settled_future_of(PyObject* loop, PyResult<Ref> value) {
  JORV_TRY(Ref future, create_future(loop));
  const bool is_error = !value.ok();
  Ref object = is_error ? std::move(value).error().into_object() : std::move(value).value();
  if (!object) return Err{PyError::fetch()};
  Ref r = call_method1(future.get(), is_error ? g_names.set_exception : g_names.set_result, object.get());
  if (!r) return Err{PyError::fetch()};
  return future;
}

// ---- the exit hook ----

// The thread that runs the exit hook, written before `g_exiting` is set.
std::thread::id g_exit_thread;
std::atomic<bool> g_exiting{false};

// True when a completion for the loop of `loop_thread` must not be delivered: the exit hook has begun on
// another thread. Threads other than the exiting one are daemon threads by then (the interpreter has joined
// the others); waking one would run its Python code (a read that ends, an exception and its traceback)
// beside the finalisation, which on a free-threaded interpreter can deadlock it.
bool exit_silences(std::thread::id loop_thread) {
  return g_exiting.load(std::memory_order_acquire) && loop_thread != g_exit_thread;
}

// Stops the pools' runtimes before the interpreter finalises: their threads must not run while the process
// destroys its static objects. Stopping them ends the rooms and pools still open, which completes the
// awaitables still waiting on them; only the exiting thread's own loop hears of it.
PyObject* exit_hook(PyObject*, PyObject*) {
  if (!g_exiting.load(std::memory_order_relaxed)) {
    g_exit_thread = std::this_thread::get_id();
    g_exiting.store(true, std::memory_order_release);
  }
  {
    AllowThreads detached;
    brenn::common::runtime::stop_all_runtimes(std::chrono::seconds(2));
  }
  Py_RETURN_NONE;
}
PyMethodDef exit_hook_def = {"_jorv_voice_exit", &exit_hook, METH_NOARGS, nullptr};

}  // namespace

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) base::panic("could not intern a name");
  return s;
}

PyVoid init_awaitables() {
  static bool done = false;  // once per process (a re-import finds it there); under the interpreter
  if (done) return Unit{};
  g_hub_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&hub_spec));
  if (g_hub_type == nullptr) return Err{PyError::fetch()};
  g_names = Names{intern("create_future"),
                  intern("done"),
                  intern("set_result"),
                  intern("set_exception"),
                  intern("add_done_callback"),
                  intern("remove_done_callback"),
                  intern("add_reader"),
                  intern("call_soon"),
                  intern("_jorv_voice_hub"),
                  nullptr,
                  nullptr};
  g_names.context_kwnames = Py_BuildValue("(s)", "context");
  if (g_names.context_kwnames == nullptr) return Err{PyError::fetch()};
  g_names.loop_kwnames = Py_BuildValue("(s)", "loop");
  if (g_names.loop_kwnames == nullptr) return Err{PyError::fetch()};
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return Err{PyError::fetch()};
  Ref hook = Ref::steal(PyCFunction_New(&exit_hook_def, nullptr));
  if (!hook) return Err{PyError::fetch()};
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return Err{PyError::fetch()};
  done = true;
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

// ---- Completion ----

Completion::Completion(std::shared_ptr<detail::LoopWake> wake, std::uint64_t slot)
    : wake_(std::move(wake)), slot_(slot), loop_thread_(std::this_thread::get_id()) {}

void Completion::on_cancel(std::function<void()> hook) {
  {
    base::MutexLock lock(mutex_);
    if (!cancelled()) {
      cancel_hooks_.push_back(std::move(hook));
      return;
    }
  }
  if (hook) hook();  // already cancelled: run it now, outside the lock
}

void Completion::mark_cancelled() {
  AllowThreads detached;  // the lock and the hooks, with the GIL released
  std::vector<std::function<void()>> hooks;
  {
    base::MutexLock lock(mutex_);
    cancelled_.store(true, std::memory_order_release);
    hooks.swap(cancel_hooks_);
  }
  for (auto& hook : hooks) {
    if (hook) hook();
  }
}

void Completion::complete(std::function<PyResult<Ref>()> make) {
  if (completed_.exchange(true, std::memory_order_acq_rel) || cancelled()) return;
  if (exit_silences(loop_thread_)) return;
  wake_->push(detail::Settlement{slot_, std::move(make)});
}

void Completion::fail(PyError error) {
  auto shared = std::make_shared<PyError>(std::move(error));
  complete([shared]() -> PyResult<Ref> { return Err{std::move(*shared)}; });
}

// ---- LoopSlot ----

PyResult<LoopSlot> LoopSlot::reserve() {
  JORV_TRY(Ref loop, running_loop());
  JORV_TRY(Ref hub, hub_of(loop.get()));
  HubState& s = *state_of(hub.get());
  auto done = std::make_shared<Completion>(s.wake, s.next_slot++);
  return LoopSlot(loop.get(), hub.get(), std::move(done));
}

PyResult<Ref> LoopSlot::settled(PyResult<Ref> value) && { return settled_future_of(loop_, std::move(value)); }

PyResult<Ref> LoopSlot::waiting() && {
  JORV_TRY(Ref future, create_future(loop_, hub_));
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return Err{PyError::fetch()};
  HubState* s = state_of(hub_);
  if (s == nullptr) return Err{PyError::runtime_error("the event loop's awaitable hub is gone")};
  PyObject* args[] = {future.get(), s->on_done.get(), context.get()};
  Ref added = Ref::steal(PyObject_VectorcallMethod(g_names.add_done_callback, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                   g_names.context_kwnames));
  if (!added) return Err{PyError::fetch()};
  const std::uint64_t slot = done_->slot();
  s->slot_of.emplace(future.get(), slot);
  s->waiting.emplace(slot, HubState::Waiting{future, std::move(context), std::move(done_)});
  return future;
}

PyResult<LoopSlot::Owned> LoopSlot::waiting_owned() && {
  JORV_TRY(Ref future, create_future(loop_, hub_));
  HubState* s = state_of(hub_);
  if (s == nullptr) return Err{PyError::runtime_error("the event loop's awaitable hub is gone")};
  const std::uint64_t slot = done_->slot();
  s->waiting.emplace(slot, HubState::Waiting{future, Ref(), std::move(done_)});
  return Owned{std::move(future), Ref::borrow(hub_), slot};
}

void LoopSlot::Owned::forget() {
  future = Ref();
  Ref gone = std::move(hub);
  if (!gone) return;
  HubState* s = state_of(gone.get());
  if (s == nullptr) return;
  auto it = s->waiting.find(slot);
  if (it == s->waiting.end()) return;
  // Out of the table before the future is released: releasing it may run Python code.
  HubState::Waiting w = std::move(it->second);
  s->waiting.erase(it);
}

PyResult<Awaitable> new_awaitable() {
  JORV_TRY(LoopSlot slot, LoopSlot::reserve());
  std::shared_ptr<Completion> done = slot.completion();
  JORV_TRY(Ref future, std::move(slot).waiting());
  return Awaitable{std::move(future), std::move(done)};
}

PyResult<Ref> settled_future(PyResult<Ref> value) {
  JORV_TRY(Ref loop, running_loop());
  return settled_future_of(loop.get(), std::move(value));
}

}  // namespace jorv
