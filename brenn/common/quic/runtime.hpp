// The single-threaded I/O runtime a connection pool drives on its thread: an asio::io_context, a
// thread-safe post that refuses work once the runtime has stopped, a registry of objects whose sockets
// and timers must be released before the context goes, and blocking tasks (name resolution) that run on
// threads of their own so that a hung lookup never holds the runtime up.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brenn::common::quic {

// Something that owns sockets or timers of a runtime and must drop them before the runtime ends.
class RuntimeResident {
 public:
  virtual ~RuntimeResident() = default;
  // Called on the runtime's thread (or by the last owner after the thread ended): release every I/O
  // object, fail what is pending, never touch the runtime again.
  virtual void teardown() = 0;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }

  // Queues fn on the runtime's thread. Thread-safe. Returns false (and drops fn) once the runtime has
  // stopped.
  bool post(std::function<void()> fn);
  // Runs fn at once when called on the runtime's thread, else posts it.
  bool dispatch(std::function<void()> fn);
  bool in_runtime_thread() const;

  // Runs the context on the calling thread until stop() (the pool thread's body), then tears every
  // resident down.
  void run();
  // Makes run() return; thread-safe.
  void stop();
  bool stopped() const;

  void add_resident(std::weak_ptr<RuntimeResident> resident);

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
  void teardown_residents();

  // io_context with its protected shutdown() reachable: it destroys queued handlers without running them.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  Context context_{1};
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::thread::id thread_id_;
  std::vector<std::weak_ptr<RuntimeResident>> residents_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

}  // namespace brenn::common::quic
