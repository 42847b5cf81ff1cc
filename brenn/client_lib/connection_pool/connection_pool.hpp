// The connection pool: one detached thread named "jorv connection" running a single-threaded runtime on
// which every connection, session and room task of the pool lives, and the table of the pool's open
// connections that shutdown closes with code 0 and "bye". An entry lives as long as its attempt's lease
// (open_room.hpp): a room whose connection ends takes its entry out and closes the connection itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/channel.hpp>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/quic/connection.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/runtime/runtime.hpp"

namespace brenn::client {

// The process-wide id counter: starts at 0, returns the current value and adds 1, wrapping.
std::uint32_t next_id();

// Completed once by the pool thread after its runtime has shut down.
class Latch {
 public:
  void complete();
  void wait();
  bool completed() const;
  // Runs fn once the latch is completed: at once on this thread when it already is, else on the completing
  // thread (the pool's, after its runtime has gone), where it must not block.
  void on_complete(std::function<void()> fn);

 private:
  mutable base::Mutex mutex_;
  std::condition_variable_any cv_;
  bool done_ JORV_GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> waiting_ JORV_GUARDED_BY(mutex_);
};

// What shutdown lets finish before it closes the pool's connections: room workers sending the commands
// they were given before the shutdown, and room connections whose data is not yet acknowledged. Each
// holds the gate while it works; shutdown tells the holders and waits until all have let go, within a
// limit. Shared by the pool and its holds, so a hold may outlive the pool.
class ShutdownGate : public std::enable_shared_from_this<ShutdownGate> {
 public:
  using Hold = std::shared_ptr<void>;
  // Registers a holder until the returned hold is released. `on_closing` (may be empty) runs once when
  // shutdown begins, on the shutting-down thread, or at once on this one when it has begun. Any thread.
  Hold hold(std::function<void()> on_closing);
  // Whether shutdown has begun. Any thread, without a lock.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Begins the shutdown without waiting: tells every holder, and runs `on_empty` once none is left (at
  // once on this thread when none is, else on the thread that lets go of the last hold, where it must do
  // no more than hand the news on). Only the first call counts. Never on the pool's own thread (the
  // holders' wake-ups would run there in the middle of its work).
  void close(std::function<void()> on_empty);

 private:
  void release(std::uint64_t key);

  std::atomic<bool> closing_{false};
  // Never held while a holder's wake-up or `on_empty` runs: either may release a hold on this thread.
  base::Mutex mutex_;
  std::uint64_t next_key_ JORV_GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, std::function<void()>> holders_ JORV_GUARDED_BY(mutex_);
  std::function<void()> on_empty_ JORV_GUARDED_BY(mutex_);
};

// The turns of a pool's connection attempts: at most `count` attempts hold one at a time, the others wait
// in the order they asked. A turn goes back when its holder lets go of it. Runtime thread only.
class AttemptTurns : public std::enable_shared_from_this<AttemptTurns> {
 public:
  using Turn = std::shared_ptr<void>;
  AttemptTurns(const asio::any_io_executor& executor, std::size_t count);
  // Waits for a turn. A cancelled wait takes none; a turn that reached a wait in the same moment goes on
  // to the next in line.
  asio::awaitable<Turn> take();

 private:
  // One waiting attempt. Each has a wake-up of its own, so that a wait given up leaves the line at once
  // however long the line is (thousands of rooms may wait).
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
    asio::experimental::channel<void(asio::error_code, int)> wake;
    bool granted = false;
  };
  Turn turn();
  void give_back();

  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> line_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

// How many connection attempts of one pool are open at once; the others wait their turn. An attempt holds
// one or two UDP sockets (two while it races the server's addresses), a name lookup's thread at first and
// its share of the pool thread's handshakes: 64 keep a pool below 150 descriptors whatever the program
// asks for, while at 100 ms of round trip (three per attempt) it still opens about 200 rooms a second, and
// as many rooms of a server that never answers cannot hold every other room back for long.
inline constexpr std::size_t kAttemptsInFlight = 64;

// How long shutdown waits for its rooms to hand over what they were given and for their connections to
// have it acknowledged, before it closes what is left.
inline constexpr std::chrono::seconds kShutdownDrainLimit{2};

class ConnectionPool {
 public:
  struct Connecting {
    std::function<void()> abort;  // aborts the attempt's session task
  };
  struct Connected {
    std::shared_ptr<common::quic::Connection> connection;
  };
  using Entry = std::variant<Connecting, Connected>;

  // Starts the pool thread and hands it the runtime built here (with `options`: tests read the sockets
  // one by one).
  static base::Result<std::shared_ptr<ConnectionPool>, common::quic::IoError> start_pool(
      common::runtime::Runtime::Options options = {});

  // Releasing the last reference stops the thread without closing connections and without waiting.
  ~ConnectionPool();
  // The owner lets go of the pool without shutting it down: the thread stops now, as when the last reference
  // goes, although a task on the pool's own thread may still hold a reference for a moment; from here on
  // `released()` is true and nothing new (a reliable socket) is made on the pool. Any thread.
  void release();
  bool released() const { return released_.load(std::memory_order_acquire); }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Shuts the pool down without waiting: closes it to new attempts, aborts those still connecting and
  // tells every room to end. Then, on the pool's thread, once the rooms have sent what they were given and
  // their connections have had it acknowledged (at most kShutdownDrainLimit), every pooled connection is
  // closed ("bye", code 0) and the thread stops; `stopped()` completes once it has shut its runtime down.
  // Called on the pool's own thread, it closes and stops at once. Only the first call counts.
  void begin_shutdown();
  // begin_shutdown(), then waits until the thread has shut its runtime down (not on the pool's own thread,
  // where it does not wait).
  void shutdown();
  // Completed once the pool thread has shut its runtime down.
  const std::shared_ptr<Latch>& stopped() const { return stopped_; }

  const std::shared_ptr<common::runtime::Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<ShutdownGate>& gate() const { return gate_; }
  const std::shared_ptr<AttemptTurns>& turns() const { return turns_; }
  std::uint32_t id() const { return id_; }

  // The table, for the room-open attempts. Each returns false when the pool is closed.
  bool insert_connecting(std::uint32_t attempt, std::function<void()> abort);
  bool set_connected(std::uint32_t attempt, std::shared_ptr<common::quic::Connection> connection);
  bool remove(std::uint32_t attempt);
  bool is_closed() const;
  std::size_t entry_count() const;

 private:
  ConnectionPool(std::shared_ptr<common::runtime::Runtime> runtime, std::shared_ptr<Latch> latch, std::uint32_t id);

  std::shared_ptr<common::runtime::Runtime> runtime_;
  std::shared_ptr<ShutdownGate> gate_ = std::make_shared<ShutdownGate>();
  std::shared_ptr<Latch> stopped_;
  std::shared_ptr<AttemptTurns> turns_;
  // The two are never held together: begin_shutdown takes the table out, then lets go of the stop signal.
  mutable base::Mutex sender_mutex_;
  // The stop signal, not yet fired nor handed to a shutdown.
  bool sender_present_ JORV_GUARDED_BY(sender_mutex_) = true;
  mutable base::Mutex table_mutex_;
  std::optional<std::unordered_map<std::uint32_t, Entry>> table_ JORV_GUARDED_BY(table_mutex_);
  std::uint32_t id_;
  std::atomic<bool> released_{false};
};

}  // namespace brenn::client
