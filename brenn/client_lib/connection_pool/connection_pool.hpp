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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "base/result.hpp"
#include "brenn/common/quic/connection.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/quic/runtime.hpp"

namespace brenn::client {

// The process-wide id counter: starts at 0, returns the current value and adds 1, wrapping.
std::uint32_t next_id();

// Completed once by the pool thread after its runtime has shut down.
class Latch {
 public:
  void complete();
  void wait();
  bool completed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// What shutdown lets finish before it closes the pool's connections: room workers sending the commands
// they were given before the shutdown, and room connections whose data is not yet acknowledged. Each
// holds the gate while it works; shutdown tells the holders and waits until all have let go, within a
// limit. Shared by the pool and its holders, so a hold may outlive the pool.
class ShutdownGate : public std::enable_shared_from_this<ShutdownGate> {
 public:
  using Hold = std::shared_ptr<void>;
  // Registers a holder until the returned hold is released. `on_closing` (may be empty) runs once when
  // shutdown begins, on the shutting-down thread, or at once on this one when it has begun. Any thread.
  Hold hold(std::function<void()> on_closing);
  // Whether shutdown has begun. Any thread, without a lock.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Begins the shutdown: tells every holder, then waits until none is left or the deadline passes.
  // Never on the pool's own thread (the holders work there).
  void close_and_wait(std::chrono::steady_clock::time_point deadline);

 private:
  void release(std::uint64_t key);

  std::atomic<bool> closing_{false};
  std::mutex mutex_;  // guards what follows
  std::condition_variable released_;
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::function<void()>> holders_;
};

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

  // Starts the pool thread and hands it the runtime built here.
  static base::Result<std::shared_ptr<ConnectionPool>, common::quic::IoError> start_pool();

  // Releasing the last reference stops the thread without closing connections and without waiting.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Closes the pool to new attempts and aborts those still connecting, lets the rooms send what they were
  // given and their connections have it acknowledged (at most kShutdownDrainLimit), then closes every
  // pooled connection ("bye", code 0), stops the thread and waits until it has shut its runtime down. Call
  // from a thread other than the pool's. Idempotent.
  void shutdown();

  const std::shared_ptr<common::quic::Runtime>& runtime() const { return runtime_; }
  const std::shared_ptr<ShutdownGate>& gate() const { return gate_; }
  std::uint32_t id() const { return id_; }

  // The table, for the room-open attempts. Each returns false when the pool is closed.
  bool insert_connecting(std::uint32_t attempt, std::function<void()> abort);
  bool set_connected(std::uint32_t attempt, std::shared_ptr<common::quic::Connection> connection);
  bool remove(std::uint32_t attempt);
  bool is_closed() const;
  std::size_t entry_count() const;

 private:
  ConnectionPool(std::shared_ptr<common::quic::Runtime> runtime, std::shared_ptr<Latch> latch, std::uint32_t id);

  std::shared_ptr<common::quic::Runtime> runtime_;
  std::shared_ptr<ShutdownGate> gate_ = std::make_shared<ShutdownGate>();
  std::shared_ptr<Latch> stopped_;
  mutable std::mutex sender_mutex_;
  bool sender_present_ = true;  // the shutdown signal, not yet fired
  mutable std::mutex table_mutex_;
  std::optional<std::unordered_map<std::uint32_t, Entry>> table_;
  std::uint32_t id_;
};

}  // namespace brenn::client
