#include "src/frame/stream_read.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "src/frame/awaitable.hpp"
#include "src/frame/binding.hpp"

namespace jorv {
namespace {

// Names a read calls, interned once by init_stream_reads().
struct ReadNames {
  PyObject* blocking;  // _asyncio_future_blocking
  PyObject* done;
  PyObject* cancelled;
  PyObject* cancel;
  PyObject* result;
};
ReadNames g_names{};
PyTypeObject* g_read_type = nullptr;

// Everything of one read. Its steps come from the task that awaits it, on the loop's thread with the
// GIL held; `busy` refuses a step that would overlap another (from another thread, while this one
// released the GIL). Members other than `busy` are touched only inside a step, or by the
// collector and dealloc, which no step can overlap.
struct ReadState {
  std::shared_ptr<StreamSource> source;  // fixed
  std::uint64_t ticket = 0;              // the read waits in the queue under this ticket (0: it does not)
  LoopSlot::Owned wait;  // the future the task waits on meanwhile, with `ticket` or `converting`
  std::shared_ptr<Completion> future_done;  // the completion of `wait`'s future
  // The taken item while it is converted elsewhere.
  std::shared_ptr<Conversion> converting;
  bool finished = false;
  bool turn_given = false;  // the read let the loop run once before its first look

  std::atomic<bool> busy{false};  // any thread
};

struct ReadObject {
  PyObject ob_base;  // PyObject_HEAD
  ReadState* state;
};

ReadState* state_of(PyObject* self) { return reinterpret_cast<ReadObject*>(self)->state; }

// Holds `busy` for one step.
class Step {
 public:
  explicit Step(ReadState& s) : s_(s), entered_(!s.busy.exchange(true, std::memory_order_acquire)) {}
  ~Step() {
    if (entered_) s_.busy.store(false, std::memory_order_release);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  bool entered() const { return entered_; }

 private:
  ReadState& s_;
  bool entered_;
};

// A reader that keeps finding items ready completes each read inside its task's step, so the loop runs
// nothing else until the reader stops: a backlog of a few hundred thousand events held it for a second.
// Reads on this thread hand items over one after the other without their task giving way for at most
// kReadyRun; the next read then lets the loop take one turn first (a bare yield, as asyncio.sleep(0) does)
// before it looks. A read that waits, or yields, gives the loop its turn and ends the run: when items come
// one at a time, every read waits, and no read ever yields. The run is kept per thread (a loop runs on one
// thread) and only begun where a read finds its item ready, so it costs a look at the clock per such read.
// Tasks that read in turns share the run: when one gives way the next begins a run of its own.
constexpr auto kReadyRun = std::chrono::milliseconds(2);
struct ReadyRun {
  std::chrono::steady_clock::time_point since;
  bool running = false;
};
thread_local ReadyRun t_ready_run;

void end_ready_run() { t_ready_run.running = false; }

// Whether the reads on this thread have held the loop for their whole run; starts a run when none is on.
bool ready_run_over() {
  const auto now = std::chrono::steady_clock::now();
  if (!t_ready_run.running) {
    t_ready_run = ReadyRun{now, true};
    return false;
  }
  return now - t_ready_run.since >= kReadyRun;
}

PyError already_running() { return PyError::runtime_error("this __anext__() awaitable is already running"); }

// What `await` gets back from an iterator: StopIteration carrying the value (a tuple too stays whole).
PyError returned(const Ref& value) {
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.get());
  if (stop != nullptr) PyErr_SetRaisedException(stop);
  return PyError::fetch();
}

PyResult<bool> is_true(PyObject* object, PyObject* name) {
  Ref r = Ref::steal(PyObject_CallMethodNoArgs(object, name));
  if (!r) return Err{PyError::fetch()};
  return r.get() == Py_True;
}

// The read no longer waits on its future: the loop's hub forgets it, unless the hub settled it (and forgot
// it then). Off the loop's thread (a coroutine closed elsewhere) the hub's table is not touched: the hub
// keeps the future until a settlement finds it done, or until the loop goes.
void drop_wait(ReadState& s) {
  const bool forget = s.future_done && !s.future_done->settled() && s.future_done->on_loop_thread();
  s.future_done.reset();
  if (forget) s.wait.forget();
  s.wait = LoopSlot::Owned{};
}

// The read is over: a wait it still has is withdrawn (its claim goes to the next reader), and a future
// still pending is cancelled. GIL held, on the loop's thread.
void finish(ReadState& s) {
  s.finished = true;
  if (s.ticket != 0) {
    without_interpreter([&] { s.source->withdraw(s.ticket); });
    s.ticket = 0;
  }
  if (std::shared_ptr<Conversion> converting = std::move(s.converting)) {
    without_interpreter([&] { converting->give_back(); });
  }
  Ref future = s.wait.future;
  drop_wait(s);
  if (!future) return;
  PyResult<bool> done = is_true(future.get(), g_names.done);
  if (done.ok() && !done.value()) {
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(future.get(), g_names.cancel));
    if (!r) PyErr_Clear();
  } else if (!done.ok()) {
    PyErr_Clear();
  }
}

// Makes the read wait on the slot's future, which the task is handed to await.
PyResult<Ref> wait_on(ReadState& s, LoopSlot slot) {
  end_ready_run();  // the task gives way until the future is done
  s.future_done = slot.completion();
  // The read sees its future's cancellation itself (the task throws it in, or closes the read), so the
  // hub needs no done callback on the future.
  PyResult<LoopSlot::Owned> owned = std::move(slot).waiting_owned();
  if (!owned.ok()) {
    finish(s);
    return Err{std::move(owned).error()};
  }
  s.wait = std::move(owned).value();
  // The task takes only futures that say they are awaited, as asyncio's own future iterator does.
  if (PyObject_SetAttr(s.wait.future.get(), g_names.blocking, Py_True) < 0) {
    PyError error = PyError::fetch();
    finish(s);
    return Err{std::move(error)};
  }
  return s.wait.future;
}

// The value of a finished conversion: the read is over, and `await` returns it.
PyResult<Ref> hand_over_converted(ReadState& s, const std::shared_ptr<Conversion>& converted) {
  s.finished = true;
  JORV_TRY(Ref value, converted->take());
  return Err{returned(value)};
}

// Waits for the conversion of the taken item on a future of the running loop that says "look again".
PyResult<Ref> wait_for_conversion(ReadState& s, std::shared_ptr<Conversion> converting) {
  PyResult<LoopSlot> slot = LoopSlot::reserve();
  if (!slot.ok()) {
    without_interpreter([&] { converting->give_back(); });
    s.finished = true;
    return Err{std::move(slot).error()};
  }
  std::shared_ptr<Completion> done = slot.value().completion();
  s.converting = std::move(converting);
  without_interpreter([&] {
    s.converting->when_ready([done] { done->complete([]() -> PyResult<Ref> { return Ref::borrow(Py_None); }); });
  });
  return wait_on(s, std::move(slot).value());
}

// The item the read took: the read is over, and `await` returns its Python value; or, for an item
// converted elsewhere, the read waits for the value.
PyResult<Ref> hand_over(ReadState& s) {
  if (std::shared_ptr<Conversion> elsewhere = s.source->convert_elsewhere()) {
    if (elsewhere->ready()) return hand_over_converted(s, elsewhere);
    return wait_for_conversion(s, std::move(elsewhere));
  }
  s.finished = true;
  JORV_TRY(Ref value, s.source->convert());
  return Err{returned(value)};
}

// One look at the queue: the item, the end, or a wait on a new future of the running loop.
PyResult<Ref> look(ReadState& s) {
  JORV_TRY(LoopSlot slot, LoopSlot::reserve());
  std::shared_ptr<Completion> done = slot.completion();
  // A read whose future is cancelled withdraws its wait when the task throws the cancellation in (finish).
  const StreamSource::Look seen = without_interpreter([&] {
    return s.source->look([done] { done->complete([]() -> PyResult<Ref> { return Ref::borrow(Py_None); }); });
  });
  switch (seen.kind) {
    case StreamSource::Kind::Item: return hand_over(s);
    case StreamSource::Kind::Ended: s.finished = true; return Err{PyError::of(PyExc_StopAsyncIteration, "")};
    case StreamSource::Kind::Waiting: break;
  }
  s.ticket = seen.ticket;
  return wait_on(s, std::move(slot));
}

// A step of the task: the first look, or the next one once the future is done.
PyResult<Ref> advance(ReadState& s) {
  if (s.finished) return Err{PyError::runtime_error("cannot reuse an already awaited __anext__()")};
  if (!s.wait.future) {
    // Nothing is taken before the turn: a cancellation thrown in meanwhile finds nothing to give back.
    if (!s.turn_given && ready_run_over()) {
      s.turn_given = true;
      end_ready_run();
      return Ref::borrow(Py_None);
    }
    return look(s);
  }
  // A future the hub settled is done and stays uncancelled; any other is asked.
  const bool settled = s.future_done && s.future_done->settled();
  if (!settled) {
    JORV_TRY(bool done, is_true(s.wait.future.get(), g_names.done));
    if (!done) return Err{PyError::runtime_error("await wasn't used with future")};
  }
  JORV_TRY(bool cancelled, settled ? PyResult<bool>(false) : is_true(s.wait.future.get(), g_names.cancelled));
  if (cancelled) {
    // The future's own CancelledError, message included.
    Ref future = s.wait.future;
    finish(s);
    Ref r = Ref::steal(PyObject_CallMethodNoArgs(future.get(), g_names.result));
    return Err{PyError::fetch()};
  }
  if (std::shared_ptr<Conversion> converted = std::move(s.converting)) {
    drop_wait(s);
    return hand_over_converted(s, converted);
  }
  // Woken: the item is taken now, in this step, so no cancellation can come between taking and handing.
  const std::uint64_t woken = std::exchange(s.ticket, 0);
  drop_wait(s);
  if (without_interpreter([&] { return s.source->take_claimed(woken); })) return hand_over(s);
  return look(s);
}

PyObject* read_next(PyObject* self) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    ReadState& s = *state_of(self);
    Step step(s);
    if (!step.entered()) return Err{already_running()};
    return advance(s);
  });
}

PyObject* read_send(PyObject* self, PyObject*) { return read_next(self); }

// Raises what was thrown, as a generator's throw() does (an instance, or a class with a value).
void raise_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
    return;
  }
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
  if (PyExceptionInstance_Check(type)) {
    if (value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return;
    }
    PyErr_SetRaisedException(Py_NewRef(type));
  } else if (PyExceptionClass_Check(type)) {
    PyErr_SetObject(type, value);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return;
  }
  if (tb != nullptr) {
    PyObject* raised = PyErr_GetRaisedException();
    if (PyException_SetTraceback(raised, tb) < 0) PyErr_Clear();
    PyErr_SetRaisedException(raised);
  }
}

// throw(): the task's cancellation arrives here, also when the future was done already and its wake would
// otherwise be lost with the task's result. The read ends without taking anything.
PyObject* read_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* ended = detail::run_entry([&]() -> PyResult<Ref> {
    ReadState& s = *state_of(self);
    Step step(s);
    if (!step.entered()) return Err{already_running()};
    finish(s);
    return Ref::borrow(Py_None);
  });
  if (ended == nullptr) return nullptr;
  Py_DECREF(ended);
  raise_thrown(args, nargs);
  return nullptr;
}

PyObject* read_close(PyObject* self, PyObject*) {
  return detail::run_entry([&]() -> PyResult<Ref> {
    ReadState& s = *state_of(self);
    Step step(s);
    if (!step.entered()) return Err{already_running()};
    finish(s);
    return Ref::borrow(Py_None);
  });
}

PyObject* read_await(PyObject* self) { return Py_NewRef(self); }

// What asyncio shows for a task that runs the read as its coroutine.
PyObject* read_name(PyObject*, void*) { return PyUnicode_FromString("__anext__"); }
PyGetSetDef read_getset[] = {
    {"__name__", &read_name, nullptr, nullptr, nullptr},
    {"__qualname__", &read_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef read_methods[] = {
    {"send", &read_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_throw)), METH_FASTCALL, nullptr},
    {"close", &read_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int read_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (ReadState* s = state_of(self)) {
    Py_VISIT(s->wait.future.get());
    Py_VISIT(s->wait.hub.get());
  }
  return 0;
}

int read_clear(PyObject* self) {
  if (ReadState* s = state_of(self)) LoopSlot::Owned wait = std::exchange(s->wait, LoopSlot::Owned{});
  return 0;
}

void read_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (ReadState* s = std::exchange(reinterpret_cast<ReadObject*>(self)->state, nullptr)) {
    // A read dropped while it waits (its task was never run to the end) passes its claim on. This may run
    // on any thread, so the future is left alone; the queue's lock is taken with the GIL held, which
    // is safe because no holder of that lock ever waits for the GIL.
    try {
      if (s->ticket != 0) s->source->withdraw(s->ticket);
      if (s->converting) s->converting->give_back();
    } catch (const std::exception&) {
      // Only allocation can fail here (passing the claim on); nothing may leave a dealloc.
    }
    delete s;
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot read_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&read_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&read_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&read_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&read_next)},
    {Py_am_await, reinterpret_cast<void*>(&read_await)},
    {Py_tp_methods, read_methods},
    {Py_tp_getset, read_getset},
    {0, nullptr},
};
PyType_Spec read_spec = {"jorv_voice._StreamRead", sizeof(ReadObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, read_slots};

}  // namespace

PyVoid init_stream_reads() {
  if (g_read_type != nullptr) return Unit{};  // once per process (a re-import finds it there)
  g_read_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&read_spec));
  if (g_read_type == nullptr) return Err{PyError::fetch()};
  g_names = ReadNames{intern("_asyncio_future_blocking"), intern("done"), intern("cancelled"), intern("cancel"),
                      intern("result")};
  return Unit{};
}

PyResult<Ref> new_stream_read(std::shared_ptr<StreamSource> source) {
  auto state = std::make_unique<ReadState>();
  state->source = std::move(source);
  auto* object = PyObject_GC_New(ReadObject, g_read_type);
  if (object == nullptr) return Err{PyError::fetch()};
  object->state = state.release();
  PyObject_GC_Track(object);
  return Ref::steal(reinterpret_cast<PyObject*>(object));
}

}  // namespace jorv
