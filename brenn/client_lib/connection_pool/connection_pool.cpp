#include "brenn/client_lib/connection_pool/connection_pool.hpp"

#include "brenn/common/runtime/runtime_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace brenn::client {

using common::quic::IoError;
using common::runtime::Runtime;

namespace {
std::atomic<std::uint32_t> g_id_counter{0};
}  // namespace

std::uint32_t next_id() { return g_id_counter.fetch_add(1, std::memory_order_relaxed); }

void Latch::complete() {
  std::vector<std::function<void()>> waiting;
  {
    base::MutexLock lock(mutex_);
    done_ = true;
    waiting.swap(waiting_);
  }
  cv_.notify_all();
  for (auto& fn : waiting) fn();
}

void Latch::on_complete(std::function<void()> fn) {
  {
    base::MutexLock lock(mutex_);
    if (!done_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Latch::wait() {
  base::UniqueLock lock(mutex_);
  while (!done_) cv_.wait(lock);
}

bool Latch::completed() const {
  base::MutexLock lock(mutex_);
  return done_;
}

ShutdownGate::Hold ShutdownGate::hold(std::function<void()> on_closing) {
  std::uint64_t key = 0;
  std::function<void()> tell_now;  // shutdown has begun: the holder hears of it at once
  {
    base::MutexLock lock(mutex_);
    key = next_key_++;
    if (closing()) tell_now = std::exchange(on_closing, nullptr);
    holders_.emplace(key, std::move(on_closing));
  }
  if (tell_now) tell_now();
  // A hold keeps the gate: a shutdown under way hears of its last holder even when the pool has been
  // released meanwhile.
  return Hold(nullptr, [gate = shared_from_this(), key](void*) { gate->release(key); });
}

void ShutdownGate::release(std::uint64_t key) {
  std::function<void()> empty;
  std::function<void()> told;  // a holder's wake-up that was never run goes outside the lock
  {
    base::MutexLock lock(mutex_);
    if (auto it = holders_.find(key); it != holders_.end()) {
      told = std::move(it->second);
      holders_.erase(it);
    }
    if (holders_.empty()) empty = std::exchange(on_empty_, nullptr);
  }
  if (empty) empty();
}

void ShutdownGate::close(std::function<void()> on_empty) {
  std::vector<std::function<void()>> tell;
  {
    base::MutexLock lock(mutex_);
    if (closing()) return;
    closing_.store(true, std::memory_order_release);
    for (auto& [key, fn] : holders_)
      if (fn) tell.push_back(std::exchange(fn, nullptr));
    on_empty_ = std::move(on_empty);
  }
  // Outside the lock: a holder's wake-up may release another hold on this thread.
  for (auto& fn : tell) fn();
  std::function<void()> empty;
  {
    base::MutexLock lock(mutex_);
    if (holders_.empty()) empty = std::exchange(on_empty_, nullptr);
  }
  if (empty) empty();
}

AttemptTurns::AttemptTurns(const asio::any_io_executor& executor, std::size_t count)
    : free_(count), ended_(common::runtime::runtime_ended_flag(executor)) {}

AttemptTurns::Turn AttemptTurns::turn() {
  return Turn(nullptr, [self = shared_from_this()](void*) { self->give_back(); });
}

asio::awaitable<AttemptTurns::Turn> AttemptTurns::take() {
  if (free_ > 0 && line_.empty()) {
    --free_;
    co_return turn();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  // Leaving the line however the wait ends: a turn granted to a wait that was given up in the same moment
  // goes on to the next in line. A runtime that ends destroys the waits without handing anything on.
  struct Leave {
    std::shared_ptr<AttemptTurns> turns;
    std::shared_ptr<Waiter> waiter;
    std::list<std::shared_ptr<Waiter>>::iterator place;  // valid until the turn is granted
    bool waited = false;
    ~Leave() {
      if (waited) return;
      if (waiter->granted) {
        turns->give_back();
      } else {
        turns->line_.erase(place);
      }
    }
  };
  Leave leave{shared_from_this(), waiter, line_.insert(line_.end(), waiter)};
  co_await waiter->wake.async_receive(asio::use_awaitable);
  leave.waited = true;
  co_return turn();
}

void AttemptTurns::give_back() {
  if (ended_->load(std::memory_order_acquire)) return;
  if (line_.empty()) {
    ++free_;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(line_.front());
  line_.pop_front();
  next->granted = true;
  next->wake.try_send(asio::error_code{}, 0);
}

namespace {

// The end of a shutdown, on the pool's thread: the "bye" on every pooled connection, then the runtime's stop.
// Runs once, whichever comes first: the last room letting go, or the drain's limit.
struct ShutdownEnd {
  std::weak_ptr<Runtime> runtime;
  std::optional<std::unordered_map<std::uint32_t, ConnectionPool::Entry>> table;
  bool done = false;  // runtime thread only

  void run() {
    if (done) return;
    done = true;
    for (auto& [n, entry] : *table) {
      if (auto* c = std::get_if<ConnectionPool::Connected>(&entry); c != nullptr && c->connection) {
        c->connection->close(0, "bye");
      }
    }
    table.reset();
    if (auto r = runtime.lock()) r->stop();
  }
};

asio::awaitable<void> end_at_drain_limit(std::shared_ptr<ShutdownEnd> end,
                                         std::chrono::steady_clock::time_point limit) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  end->run();
}

}  // namespace

ConnectionPool::ConnectionPool(std::shared_ptr<Runtime> runtime, std::shared_ptr<Latch> latch, std::uint32_t id)
    : runtime_(std::move(runtime)), stopped_(std::move(latch)),
      turns_(std::make_shared<AttemptTurns>(runtime_->context().get_executor(), kAttemptsInFlight)),
      table_(std::in_place), id_(id) {}

base::Result<std::shared_ptr<ConnectionPool>, IoError> ConnectionPool::start_pool(Runtime::Options options) {
  auto latch = std::make_shared<Latch>();
  auto runtime = std::make_shared<Runtime>(options);
  try {
    std::thread thread([runtime, latch]() mutable {
      common::runtime::RuntimeThread body;  // lets the process's exit wait for this thread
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

ConnectionPool::~ConnectionPool() { release(); }

void ConnectionPool::release() {
  // Releasing the pool fires no "bye": the runtime stops and its tasks go down with it.
  released_.store(true, std::memory_order_release);
  bool fire = false;
  {
    base::MutexLock lock(sender_mutex_);
    fire = sender_present_;
    sender_present_ = false;
  }
  if (fire) runtime_->stop();
}

void ConnectionPool::begin_shutdown() {
  std::optional<std::unordered_map<std::uint32_t, Entry>> table;
  {
    base::MutexLock lock(table_mutex_);
    table.swap(table_);
  }
  if (!table) return;
  // The stop is the shutdown's own from here on: releasing the pool meanwhile must not cut the drain short.
  {
    base::MutexLock lock(sender_mutex_);
    sender_present_ = false;
  }
  // No new connection from here on; attempts in flight have nothing to deliver.
  for (auto& [n, entry] : *table) {
    if (auto* k = std::get_if<Connecting>(&entry); k != nullptr && k->abort) k->abort();
  }
  auto end = std::make_shared<ShutdownEnd>(ShutdownEnd{runtime_, std::move(table)});
  // On the pool's own thread the holders cannot be waited for: they work on this thread.
  if (runtime_->in_runtime_thread()) return end->run();
  // What the rooms were given before this call leaves before the "bye": each room is told here and lets go
  // of the gate once its connection has had its data acknowledged; the end runs on the pool's thread after
  // the last one, or at the drain's limit. If the runtime has stopped already (the process is exiting),
  // neither runs and the thread ends by itself.
  const auto limit = std::chrono::steady_clock::now() + kShutdownDrainLimit;
  auto executor = runtime_->context().get_executor();
  runtime_->post([end, executor, limit] { asio::co_spawn(executor, end_at_drain_limit(end, limit), asio::detached); });
  std::weak_ptr<Runtime> weak = runtime_;
  gate_->close([weak, end] {
    if (auto r = weak.lock()) r->post([end] { end->run(); });
  });
}

void ConnectionPool::shutdown() {
  begin_shutdown();
  // Waiting from the pool's own thread would never end.
  if (!runtime_->in_runtime_thread()) stopped_->wait();
}

bool ConnectionPool::insert_connecting(std::uint32_t attempt, std::function<void()> abort) {
  base::MutexLock lock(table_mutex_);
  if (!table_) return false;
  (*table_)[attempt] = Connecting{std::move(abort)};
  return true;
}

bool ConnectionPool::set_connected(std::uint32_t attempt, std::shared_ptr<common::quic::Connection> connection) {
  base::MutexLock lock(table_mutex_);
  if (!table_) return false;
  (*table_)[attempt] = Connected{std::move(connection)};
  return true;
}

bool ConnectionPool::remove(std::uint32_t attempt) {
  base::MutexLock lock(table_mutex_);
  if (!table_) return false;
  table_->erase(attempt);
  return true;
}

bool ConnectionPool::is_closed() const {
  base::MutexLock lock(table_mutex_);
  return !table_.has_value();
}

std::size_t ConnectionPool::entry_count() const {
  base::MutexLock lock(table_mutex_);
  return table_ ? table_->size() : 0;
}

}  // namespace brenn::client
