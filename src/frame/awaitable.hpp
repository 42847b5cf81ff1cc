// Awaitables: a future of the caller's running asyncio loop, settled on that loop's own thread.
//
//   PyResult<Ref> joined(Self<RoomObject> self) {
//     return spawn_awaitable([room = self.value.handle](std::shared_ptr<Completion> done) {
//       room->on_joined([done](JoinOutcome outcome) {          // any thread
//         if (!outcome.ok()) return done->fail(PyError::jorv(outcome.error()));
//         done->complete([id = outcome.value()]() { return to_py(id); });  // runs on the loop's thread
//       });
//     });
//   }
//
// The future belongs to the loop that was running when the member was called (RuntimeError from asyncio
// without one). Each running loop gets one hub on first use: an eventfd watched by the loop (add_reader)
// and a list of finished results. A producer on any thread adds its result to the list, without the
// interpreter, and writes the eventfd only when the list was empty. The loop then drains the list on its
// own thread: it makes each Python value inside a copy of the caller's context and sets the future's
// result, unless the future is already done (cancelled, or the loop closed: then nothing drains and the
// result is dropped with the hub). No other thread ever attaches to the interpreter for an awaitable.
// Cancelling the future runs the hook given to `on_cancel`, which should stop the task.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/panic.hpp"
#include "base/thread_annotations.hpp"
#include "src/channels/wake_list.hpp"
#include "src/frame/object.hpp"

namespace jorv {

// The shared multi-threaded runtime that runs the awaitables' tasks: one worker per processor, created on
// first use and kept until the process ends. Its workers never attach to the interpreter.
asio::io_context& awaitable_runtime();

// Prepares the awaitables (the hub type and the names they call) and registers the exit hook (an `atexit`
// function, so it runs before the interpreter starts finalising), which stops the pools' runtimes. From the
// exit hook on, only the loop of the thread that runs it is woken: the ends of rooms and pools that
// stopping the runtimes causes reach no other thread's loop (see Completion::complete). Called by the
// module's initialisation.
PyVoid init_awaitables();

// An interned name for attribute and method look-ups made on every await; a failure at import is fatal.
PyObject* intern(const char* text);

namespace detail {
struct Settlement;  // a finished result on its way to the loop's thread
using LoopWake = channels::WakeList<Settlement>;
}  // namespace detail

class Completion {
 public:
  // Sets the future's result to what `make` returns (or its exception when it fails). Any thread; only the
  // first completion counts. `make` runs later on the loop's thread with the GIL held; it must
  // own no Python object, since it is dropped on whichever thread finds the future gone. Once the exit hook
  // has begun, a completion for another thread's loop is dropped: that thread (a daemon thread: the others
  // have been joined) sleeps on, as on any other awaitable, instead of running Python code while the
  // interpreter finalises.
  void complete(std::function<PyResult<Ref>()> make);
  // `error` is built from text (not taken from the interpreter), for the same reason.
  void fail(PyError error);
  // A broken invariant inside the task: the future fails with PanicException.
  void panic(std::string message) { fail(PyError::panic(std::move(message))); }

  std::uint64_t slot() const { return slot_; }

  // Whether the future was cancelled (or otherwise settled) from Python.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs `hook` once when the future is cancelled (at once if it already was). Every hook given runs: a
  // task that waits again gives one per wait, and a hook that comes late (another thread gave the hook of
  // a newer wait first) must not take the newer one's place. A hook runs with the GIL released and must not
  // block for long. Call it with the GIL released.
  void on_cancel(std::function<void()> hook) JORV_EXCLUDES(mutex_);

  // Made on the thread of the loop that `wake` wakes.
  Completion(std::shared_ptr<detail::LoopWake> wake, std::uint64_t slot);
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Called on the loop's thread (GIL held) when the future is done by another hand.
  void mark_cancelled() JORV_EXCLUDES(mutex_);

  // Whether the loop's hub has set the future's result or exception: a future done that way is never
  // cancelled afterwards, so whoever waits on it needs not ask it. The loop's thread only.
  bool settled() const { return settled_.load(std::memory_order_relaxed); }
  void mark_settled() { settled_.store(true, std::memory_order_relaxed); }

  // Whether the caller runs on the thread of the loop whose hub settles the future.
  bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread_; }

 private:
  std::shared_ptr<detail::LoopWake> wake_;
  std::uint64_t slot_;
  std::thread::id loop_thread_;
  std::atomic<bool> completed_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> settled_{false};  // the loop's thread; atomic only for a free-threaded interpreter
  base::Mutex mutex_;
  std::vector<std::function<void()>> cancel_hooks_ JORV_GUARDED_BY(mutex_);
};

// One awaitable in the making, on the running loop's thread (GIL held): first its completion,
// then its future, either settled at once or left for the completion. Taking the completion before the
// future lets a caller hand it to a producer while the GIL is released, and then settle the future
// in place when the result turned out to be ready.
class LoopSlot {
 public:
  // RuntimeError when no loop runs on this thread; RuntimeError when the loop cannot watch a descriptor.
  static PyResult<LoopSlot> reserve();

  const std::shared_ptr<Completion>& completion() const { return done_; }
  // A future already settled with the value (or failed with its error); the completion is left unused.
  PyResult<Ref> settled(PyResult<Ref> value) &&;
  // A future that the completion settles.
  PyResult<Ref> waiting() &&;

  // A future that the completion settles, for an owner that sees the future's end itself (an awaitable
  // whose task throws its cancellation into it). The hub adds no done callback to it and makes its value
  // outside the caller's context, so the completion's `make` must run no Python code, and the completion's
  // `on_cancel` hook never runs. The owner calls `forget()` on the loop's thread once it stops waiting on
  // a future the hub has not settled; until then the hub keeps the future.
  struct Owned {
    Ref future;
    Ref hub;
    std::uint64_t slot = 0;
    // Loop's thread, GIL held: the hub drops the future (nothing when it has settled it).
    void forget();
  };
  PyResult<Owned> waiting_owned() &&;

 private:
  LoopSlot(PyObject* loop, PyObject* hub, std::shared_ptr<Completion> done)
      : loop_(loop), hub_(hub), done_(std::move(done)) {}
  // Borrowed: the running loop holds itself and its hub while one of its callbacks runs; keeping no
  // reference also keeps the slot free of Python objects while the GIL is released.
  PyObject* loop_;
  PyObject* hub_;
  std::shared_ptr<Completion> done_;
};

// Creates a future on the running loop and the completion that settles it.
struct Awaitable {
  Ref future;
  std::shared_ptr<Completion> completion;
};
PyResult<Awaitable> new_awaitable();

// A future of the running loop that is already resolved to `value` (or failed with its error).
PyResult<Ref> settled_future(PyResult<Ref> value);

// Runs a spawned task on the runtime: a C++ exception escaping it fails the future (Panic -> PanicException).
template <class Task>
JORV_CATCHES_FORCED_UNWIND void run_spawned(Task& task, const std::shared_ptr<Completion>& done) {
  try {
    task(done);
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; its unwinding must go on
  } catch (const std::exception& e) {
    done->panic(e.what());
  } catch (...) {
    done->panic("unknown C++ exception");
  }
}

// Creates the awaitable and posts `task(completion)` to the shared runtime; returns the future. A C++
// exception escaping the task fails the future (Panic -> PanicException).
template <class Task>
PyResult<Ref> spawn_awaitable(Task&& task) {
  PyResult<Awaitable> made = new_awaitable();
  if (!made.ok()) return Err{std::move(made).error()};
  Awaitable a = std::move(made).value();
  std::shared_ptr<Completion> done = a.completion;
  // The handler is a function of its own: clang takes no attribute after a lambda's `mutable`.
  asio::post(awaitable_runtime(), [done, task = std::forward<Task>(task)]() mutable { run_spawned(task, done); });
  return std::move(a.future);
}

}  // namespace jorv
