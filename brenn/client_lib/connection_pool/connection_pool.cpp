#include "brenn/client_lib/connection_pool/connection_pool.hpp"

#include "brenn/common/quic/runtime_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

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

ConnectionPool::ConnectionPool(std::shared_ptr<Runtime> runtime, std::shared_ptr<Latch> latch, std::uint32_t id)
    : runtime_(std::move(runtime)), stopped_(std::move(latch)), table_(std::in_place), id_(id) {}

common::Result<std::shared_ptr<ConnectionPool>, IoError> ConnectionPool::start_pool() {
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
    return common::Err{IoError::from_errno(e.code().value())};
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
    for (auto& [n, entry] : *table) {
      if (auto* c = std::get_if<Connected>(&entry)) {
        if (c->connection) c->connection->close(0, "bye");
      } else if (auto* k = std::get_if<Connecting>(&entry)) {
        if (k->abort) k->abort();
      }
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
