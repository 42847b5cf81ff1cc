// Awaitables: a future of the caller's running asyncio loop, completed from any thread.
//
//   PyResult<Ref> joined(Self<RoomObject> self) {
//     return spawn_awaitable([room = self.value.handle](std::shared_ptr<Completion> done) {
//       room->on_joined([done](JoinOutcome outcome) {          // any thread
//         if (!outcome.ok()) return done->fail(PyError::jorv(outcome.error()));
//         done->complete([id = outcome.value()]() { return to_py(id); });  // runs with the interpreter attached
//       });
//     });
//   }
//
// The future belongs to the loop that was running when the member was called (RuntimeError from asyncio
// without one). The result is set through the loop's call_soon_threadsafe inside a copy of the caller's
// context; a result arriving after the future was cancelled (or the loop closed) is dropped. Cancelling the
// future runs the hook given to `on_cancel`, which should stop the task.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cxxabi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/panic.hpp"
#include "src/frame/object.hpp"

namespace jorv {

// The shared multi-threaded runtime that runs the awaitables' tasks: one worker per processor, created on
// first use and kept until the process ends.
asio::io_context& awaitable_runtime();

// Attaches the calling thread to the interpreter for one piece of work, unless the interpreter has begun to
// exit: then nothing happens and the object is false, and the work (and every release of a Python object
// it would do) must be skipped. The runtime's workers keep one thread state each for their whole life;
// other threads get one per attachment (or use their own, on Python's threads).
class Attached {
 public:
  Attached();
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = false;
  bool pinned_ = false;  // a worker's kept thread state: detached, not released, at the end
  PyGILState_STATE state_{};
};

// Registers the exit hook (an `atexit` function, so it runs before the interpreter starts finalising):
// from then on no thread of ours attaches, and the hook waits until those attached have left.
PyVoid install_exit_hook();

class Completion {
 public:
  // Sets the future's result to what `make` returns (or its exception when it fails). `make` runs with the
  // interpreter attached, on the calling thread. Any thread; only the first completion counts.
  void complete(std::function<PyResult<Ref>()> make);
  void fail(PyError error);
  // A broken invariant inside the task: the future fails with PanicException.
  void panic(std::string message) { fail(PyError::panic(std::move(message))); }

  // Whether the future was cancelled from Python.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs `hook` once when the future is cancelled (at once if it already was). The hook runs with the
  // interpreter detached and must not block for long.
  void on_cancel(std::function<void()> hook);

  Completion(Ref loop, Ref future, Ref context);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Called by the future's done callback (interpreter attached).
  void mark_cancelled();

 private:
  Ref loop_;
  Ref future_;
  Ref context_;
  std::atomic<bool> completed_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> cancel_hook_;
};

// Creates a future on the running loop and the completion that settles it.
struct Awaitable {
  Ref future;
  std::shared_ptr<Completion> completion;
};
PyResult<Awaitable> new_awaitable();

// Creates the awaitable and posts `task(completion)` to the shared runtime; returns the future. A C++
// exception escaping the task fails the future (Panic -> PanicException).
template <class Task>
PyResult<Ref> spawn_awaitable(Task&& task) {
  PyResult<Awaitable> made = new_awaitable();
  if (!made.ok()) return Err{std::move(made).error()};
  Awaitable a = std::move(made).value();
  std::shared_ptr<Completion> done = a.completion;
  asio::post(awaitable_runtime(), [done, task = std::forward<Task>(task)]() mutable JORV_CATCHES_FORCED_UNWIND {
    try {
      task(done);
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended; its unwinding must go on
    } catch (const std::exception& e) {
      done->panic(e.what());
    } catch (...) {
      done->panic("unknown C++ exception");
    }
  });
  return std::move(a.future);
}

}  // namespace jorv
