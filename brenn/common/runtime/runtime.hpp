// The single-threaded I/O runtime a connection pool drives on its thread: an asio::io_context, the
// readiness set of its connections' sockets and timers (Poller), a thread-safe post that refuses work once the runtime
// has stopped, a registry of objects whose sockets and timers must be released before the context goes, and blocking
// tasks (name resolution) that run on threads of their own so that a hung lookup never holds the runtime up.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/common/runtime/poller.hpp"
#include "brenn/common/runtime/receive_ring.hpp"
#include "brenn/common/runtime/shared_timer.hpp"

namespace brenn::common::runtime {

// Whether the runtime of an execution context has begun to end. Once set, the context's queued handlers and
// suspended tasks are being destroyed without running, so their destructors must not complete other
// operations of the context (an asio channel whose waiters were already taken away crashes when it is sent
// to). Contexts that are no Runtime's get the flag too; it is set when their services shut down.
class RuntimeLife : public asio::execution_context::service {
 public:
  using key_type = RuntimeLife;
  static inline asio::execution_context::id id;
  explicit RuntimeLife(asio::execution_context& context)
      : asio::execution_context::service(context), ended_(std::make_shared<std::atomic<bool>>(false)) {}
  const std::shared_ptr<std::atomic<bool>>& flag() const { return ended_; }
  void set_ended() { ended_->store(true, std::memory_order_release); }

 private:
  void shutdown() override { set_ended(); }
  std::shared_ptr<std::atomic<bool>> ended_;
};

// The end flag of the context an executor belongs to (call while that context runs normally).
std::shared_ptr<const std::atomic<bool>> runtime_ended_flag(const asio::any_io_executor& executor);

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    // Whether the connections' packets come through one io_uring (ReceiveRing), where the kernel allows;
    // off, or where it refuses, each connection reads its socket itself.
    bool receive_ring = true;
    ReceiveRing::Options ring;
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  // The readiness set of the runtime's sockets and timers. Runtime thread.
  Poller& poller() { return *poller_; }
  // The timer the connections that carry voice share once there are many of them. Any thread.
  SharedTimer& shared_timer() { return *shared_timer_; }
  // The ring the connections' packets come through, set up at the first call; nullptr when the options
  // leave it off or the kernel refuses it. Runtime thread (the ring takes its first caller's thread as
  // the only one that may use it).
  ReceiveRing* receive_ring();

  // Queues fn on the runtime's thread. Thread-safe. Returns false (and drops fn) once the runtime has
  // stopped.
  bool post(std::function<void()> fn) JORV_EXCLUDES(mutex_);
  // Runs fn at once when called on the runtime's thread, else posts it.
  bool dispatch(std::function<void()> fn) JORV_EXCLUDES(mutex_);
  bool in_runtime_thread() const;

  // Runs the context on the calling thread until stop() (the pool thread's body), then tears every
  // resident down.
  void run() JORV_EXCLUDES(mutex_);
  // Makes run() return; thread-safe.
  void stop() JORV_EXCLUDES(mutex_);
  bool stopped() const JORV_EXCLUDES(mutex_);
  // True once the runtime destroys its queued handlers and suspended tasks (after run(), or in the
  // destructor).
  bool ending() const { return life_->flag()->load(std::memory_order_acquire); }

  // Registers something that owns sockets or timers of the runtime and must drop them before the runtime
  // ends: while `owner` lives, `release` runs once, on the runtime's thread as it ends (or by the runtime's
  // last owner after the thread ended). It must release every I/O object, fail what is pending and never
  // touch the runtime again. The runtime holds `owner` only while `release` runs.
  void add_resident(std::weak_ptr<const void> owner, std::function<void()> release) JORV_EXCLUDES(mutex_);

  // Scratch space of at least `size` bytes for reading UDP payloads, shared by every connection of the
  // runtime: one of them reads at a time, and none keeps a view into it past its read. Runtime thread.
  std::span<std::uint8_t> receive_scratch(std::size_t size);

  // Runs work on a detached thread of its own and posts done(result) back to the runtime. If the runtime
  // stopped meanwhile the result is dropped. Returns false when no thread could be started (done is then
  // not called).
  template <class T>
  bool spawn_blocking(std::function<T()> work, std::function<void(T)> done) {
    auto self = shared_from_this();
    try {
      std::thread([self, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<T>(work());
        self->post([done = std::move(done), result] { done(std::move(*result)); });
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  void teardown_residents() JORV_EXCLUDES(mutex_);
  void run_handlers();

  // io_context with its protected shutdown() reachable: it destroys queued handlers without running them.
  // Its reactor ends the thread's round of handlers (round_end.hpp) each time it looks for more.
  class Reactor;
  struct Context : asio::io_context {
    explicit Context(int concurrency_hint);
    using asio::io_context::shutdown;
    Reactor* reactor = nullptr;  // a service of the context's
  };
  void close_ring();
  Context context_{1};
  RuntimeLife* life_ = nullptr;  // a service of context_
  // Registered with poller_, which lets go of it first.
  std::shared_ptr<SharedTimer> shared_timer_ = std::make_shared<SharedTimer>();
  // Watched by context_, so it goes first.
  std::unique_ptr<Poller> poller_;
  Options options_;
  // Made on the runtime's thread by receive_ring(); torn down after the residents, before the poller.
  std::shared_ptr<ReceiveRing> ring_;
  bool ring_tried_ = false;
  mutable base::Mutex mutex_;
  bool stopped_ JORV_GUARDED_BY(mutex_) = false;
  std::atomic<std::thread::id> thread_id_;  // the thread that runs it, once it does
  struct Resident {
    std::weak_ptr<const void> owner;
    std::function<void()> release;
  };
  std::vector<Resident> residents_ JORV_GUARDED_BY(mutex_);
  // Not zero-filled: a large block comes untouched from the system, and only the pages the kernel writes
  // packets into become resident. Runtime thread only.
  std::unique_ptr<std::uint8_t[]> receive_scratch_;
  std::size_t receive_scratch_size_ = 0;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace brenn::common::runtime
