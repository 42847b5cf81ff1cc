#include "brenn/client_lib/connection_pool/connection_pool.hpp"

#include "brenn/common/quic/runtime_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace brenn::client {

using common::quic::IoError;
using common::quic::Runtime;

namespace {
std::atomic<std::uint32_t> g_id_counter{0};
}  // namespace

std::uint32_t next_id() { return g_id_counter.fetch_add(1, std::memory_order_relaxed); }

void Latch::complete() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

void Latch::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return done_; });
}

bool Latch::completed() const {
  std::lock_guard lock(mutex_);
  return done_;
}

ShutdownGate::Hold ShutdownGate::hold(std::function<void()> on_closing) {
  std::uint64_t key = 0;
  std::function<void()> tell_now;  // shutdown has begun: the holder hears of it at once
  {
    std::lock_guard lock(mutex_);
    key = next_key_++;
    if (closing()) tell_now = std::exchange(on_closing, nullptr);
    holders_.emplace(key, std::move(on_closing));
  }
  if (tell_now) tell_now();
  std::weak_ptr<ShutdownGate> weak = weak_from_this();
  return Hold(nullptr, [weak, key](void*) {
    if (auto gate = weak.lock()) gate->release(key);
  });
}

void ShutdownGate::release(std::uint64_t key) {
  {
    std::lock_guard lock(mutex_);
    holders_.erase(key);
  }
  released_.notify_all();
}

void ShutdownGate::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> tell;
  {
    std::lock_guard lock(mutex_);
    if (closing()) return;
    closing_.store(true, std::memory_order_release);
    for (auto& [key, fn] : holders_)
      if (fn) tell.push_back(std::exchange(fn, nullptr));
  }
  // Outside the lock: a holder's wake-up may release another hold on this thread.
  for (auto& fn : tell) fn();
  std::unique_lock lock(mutex_);
  released_.wait_until(lock, deadline, [this] { return holders_.empty(); });
}

ConnectionPool::ConnectionPool(std::shared_ptr<Runtime> runtime, std::shared_ptr<Latch> latch, std::uint32_t id)
    : runtime_(std::move(runtime)), stopped_(std::move(latch)), table_(std::in_place), id_(id) {}

base::Result<std::shared_ptr<ConnectionPool>, IoError> ConnectionPool::start_pool() {
  auto latch = std::make_shared<Latch>();
  auto runtime = std::make_shared<Runtime>();
  try {
    std::thread thread([runtime, latch]() mutable {
      common::quic::RuntimeThread body;  // lets the process's exit wait for this thread
      // Linux thread names hold 15 bytes.
      pthread_setname_np(pthread_self(), "jorv connection");
      runtime->run();
      // The thread's reference goes before the latch opens, so a waiting shutdown sees the runtime
      // released by this thread whenever it held the last reference.
      runtime.reset();
      latch->complete();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return base::Err{IoError::from_errno(e.code().value())};
  }
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(runtime), std::move(latch), next_id()));
}

ConnectionPool::~ConnectionPool() {
  // Releasing the pool fires no "bye": the runtime stops and its tasks go down with it.
  bool fire = false;
  {
    std::lock_guard lock(sender_mutex_);
    fire = sender_present_;
    sender_present_ = false;
  }
  if (fire) runtime_->stop();
}

void ConnectionPool::shutdown() {
  std::optional<std::unordered_map<std::uint32_t, Entry>> table;
  {
    std::lock_guard lock(table_mutex_);
    table.swap(table_);
  }
  if (table) {
    // No new connection from here on; attempts in flight have nothing to deliver.
    for (auto& [n, entry] : *table) {
      if (auto* k = std::get_if<Connecting>(&entry); k != nullptr && k->abort) k->abort();
    }
    // What the rooms were given before this call leaves before the "bye" (the holders work on the pool's
    // thread, which waiting from there would block).
    if (!runtime_->in_runtime_thread()) gate_->close_and_wait(std::chrono::steady_clock::now() + kShutdownDrainLimit);
    for (auto& [n, entry] : *table) {
      if (auto* c = std::get_if<Connected>(&entry); c != nullptr && c->connection) c->connection->close(0, "bye");
    }
    table.reset();
  }
  bool fire = false;
  {
    std::lock_guard lock(sender_mutex_);
    fire = sender_present_;
    sender_present_ = false;
  }
  if (fire) runtime_->stop();
  // Waiting from the pool's own thread would never end.
  if (!runtime_->in_runtime_thread()) stopped_->wait();
}

bool ConnectionPool::insert_connecting(std::uint32_t attempt, std::function<void()> abort) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[attempt] = Connecting{std::move(abort)};
  return true;
}

bool ConnectionPool::set_connected(std::uint32_t attempt, std::shared_ptr<common::quic::Connection> connection) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  (*table_)[attempt] = Connected{std::move(connection)};
  return true;
}

bool ConnectionPool::remove(std::uint32_t attempt) {
  std::lock_guard lock(table_mutex_);
  if (!table_) return false;
  table_->erase(attempt);
  return true;
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(table_mutex_);
  return !table_.has_value();
}

std::size_t ConnectionPool::entry_count() const {
  std::lock_guard lock(table_mutex_);
  return table_ ? table_->size() : 0;
}

}  // namespace brenn::client
