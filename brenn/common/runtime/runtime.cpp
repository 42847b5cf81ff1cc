#include "brenn/common/runtime/runtime.hpp"

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <type_traits>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "brenn/common/runtime/round_end.hpp"
#include "brenn/common/runtime/runtime_exit.hpp"

namespace brenn::common::runtime {

namespace {
constexpr const char* kRuntimeLogTarget = "brenn_common::runtime";

// Every live runtime and the number of runtime threads still in their body. Never destroyed: runtime
// threads are detached and may outlive static destruction.
struct Registry {
  base::Mutex mutex;
  std::condition_variable_any threads_ended;
  std::set<Runtime*> live JORV_GUARDED_BY(mutex);
  std::size_t threads JORV_GUARDED_BY(mutex) = 0;
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The registry's changes, here rather than in the constructors and destructors that make them: the
// analysis does not look inside those.
void thread_started() {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  ++r.threads;
}
void thread_ended() {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  if (--r.threads == 0) r.threads_ended.notify_all();
}
void enlist(Runtime* runtime) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  r.live.insert(runtime);
}
void delist(Runtime* runtime) {
  Registry& r = registry();
  base::MutexLock lock(r.mutex);
  r.live.erase(runtime);
}
}  // namespace

// The reactor's epoll descriptor, which asio keeps to itself: named through an explicit instantiation, where
// access is not checked. Pinned to the asio release below with the rest of the reactor's use.
namespace {
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct EpollFdTag {
  using type = int asio::detail::epoll_reactor::*;
  friend type member_of(EpollFdTag);
};
template struct Expose<EpollFdTag, &asio::detail::epoll_reactor::epoll_fd_>;
}  // namespace

// asio's reactor, ending the round of the thread that runs it each time it looks for more: the scheduler
// queues its reactor behind the handlers that were ready, so that is the end of a round of them.
//
// Once the runtime's ring is the thread's wait, the reactor's look is the ring's: one io_uring_enter waits
// for packets and for the reactor's own descriptor at once (and a look without waiting costs no call while
// nothing came); the epoll set is read only when it reported.
class Runtime::Reactor : public asio::detail::epoll_reactor {
 public:
  using epoll_reactor::epoll_reactor;
  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    if (ring_ == nullptr || !ring_->waits()) {
      end_round();
      epoll_reactor::run(usec, ops);
      return;
    }
    end_round_before_wait(*ring_);
    if (!ring_->waits()) {  // closed by what the round's end ran
      epoll_reactor::run(usec, ops);
      return;
    }
    if (ring_->wait(usec)) {
      end_round();  // what the packets woke goes before the reactor's reports are read
      epoll_reactor::run(0, ops);
    }
  }
  int epoll_fd() const { return this->*member_of(EpollFdTag{}); }
  // The runtime's thread.
  void set_ring(ReceiveRing* ring) { ring_ = ring; }

 private:
  ReceiveRing* ring_ = nullptr;
};
static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the runtime needs asio's epoll reactor");
// The override leans on asio's detail layer: the scheduler's task interface (run, once per round of ready
// handlers), add_service taking the reactor before anyone asks for it, the epoll reactor's constructor and
// its descriptor. Pinned to the asio release it was written against, as the poller's registrations are.
static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 102300, "check Runtime::Reactor against this asio's reactor");

// Installed before anything asks for the reactor (the poller is made after the context), so that every
// user of the context's reactor gets this one.
Runtime::Context::Context(int concurrency_hint) : asio::io_context(concurrency_hint) {
  reactor = new Reactor(*this);
  asio::add_service<asio::detail::epoll_reactor>(*this, reactor);
}

RuntimeThread::RuntimeThread() { thread_started(); }

RuntimeThread::~RuntimeThread() { thread_ended(); }

void stop_all_runtimes(std::chrono::milliseconds limit) {
  Registry& r = registry();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  base::UniqueLock lock(r.mutex);
  // A runtime unregisters in its destructor under this lock, so each one stays alive while it is stopped.
  for (Runtime* runtime : r.live) runtime->stop();
  while (r.threads != 0 && r.threads_ended.wait_until(lock, deadline) == std::cv_status::no_timeout) {
  }
}

std::shared_ptr<const std::atomic<bool>> runtime_ended_flag(const asio::any_io_executor& executor) {
  return asio::use_service<RuntimeLife>(asio::query(executor, asio::execution::context)).flag();
}

Runtime::Runtime(Options options)
    : poller_(std::make_unique<Poller>(context_)), options_(options),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor())) {
  life_ = &asio::use_service<RuntimeLife>(context_);
  enlist(this);
}

Runtime::~Runtime() {
  delist(this);
  // Residents still alive release their I/O objects before the context is destroyed.
  life_->set_ended();
  teardown_residents();
  close_ring();
}

void Runtime::close_ring() {
  context_.reactor->set_ring(nullptr);
  if (ring_) ring_->close();
}

bool Runtime::post(std::function<void()> fn) {
  base::MutexLock lock(mutex_);
  if (stopped_) return false;
  asio::post(context_, std::move(fn));
  return true;
}

bool Runtime::dispatch(std::function<void()> fn) {
  if (in_runtime_thread()) {
    {
      base::MutexLock lock(mutex_);
      if (stopped_) return false;
    }
    fn();
    return true;
  }
  return post(std::move(fn));
}

bool Runtime::in_runtime_thread() const {
  // Asked for every datagram a thread sends: no lock. Only the runtime's thread can find its own id here.
  return thread_id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

JORV_CATCHES_FORCED_UNWIND void Runtime::run() {
  {
    base::MutexLock lock(mutex_);
    thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (stopped_) work_.reset();
  }
  // A handler that throws (a broken invariant inside one task) must not take the whole pool down: the
  // failure is logged and the loop goes on with the other tasks.
  std::optional<RoundScope> rounds(std::in_place);  // work put off to the ends of the thread's rounds
  for (;;) {
    try {
      run_handlers();
      break;
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended; its unwinding must go on
    } catch (const std::exception& e) {
      base::log(kRuntimeLogTarget, base::Level::Error, "task failed", {{"error", e.what()}});
    } catch (...) {
      base::log(kRuntimeLogTarget, base::Level::Error, "task failed", {{"error", "unknown exception"}});
    }
  }
  rounds.reset();  // the teardown's work is done at once
  {
    base::MutexLock lock(mutex_);
    stopped_ = true;
  }
  // Handlers still queued never run; they are destroyed here, on this thread. From here on the tasks'
  // wake-ups are no-ops: a task destroyed now must not complete an operation whose waiter is already gone.
  life_->set_ended();
  teardown_residents();
  close_ring();
  // The targets still registered (residents that are gone already) hold their owners: let go of them
  // before the handlers that may hold this runtime are destroyed.
  poller_->clear();
  context_.shutdown();
}

// One handler at a time (run_one waits for one when none is ready). While the poller wants the thread to
// rest after its wake-ups, the handlers that are ready are run (poll) and then it rests: the wake-up's work
// is done, what comes meanwhile piles up for the next one. Otherwise the queue is never asked whether it is
// empty: that costs the reactor a poll of its own, and run_one waits in it at once.
void Runtime::run_handlers() {
  while (context_.run_one() != 0) {
    if (!poller_->wants_rest()) continue;
    context_.poll();
    if (const std::uint64_t rest = poller_->rest_ns(); rest != 0) Poller::rest(rest);
  }
}

void Runtime::stop() {
  base::MutexLock lock(mutex_);
  if (stopped_) return;  // stopping, or run() has ended
  stopped_ = true;
  asio::post(context_, [this] {
    work_.reset();
    context_.stop();
  });
}

bool Runtime::stopped() const {
  base::MutexLock lock(mutex_);
  return stopped_;
}

std::span<std::uint8_t> Runtime::receive_scratch(std::size_t size) {
  if (receive_scratch_size_ < size) {
    receive_scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    receive_scratch_size_ = size;
  }
  return {receive_scratch_.get(), receive_scratch_size_};
}

ReceiveRing* Runtime::receive_ring() {
  // Set up by the runtime's thread alone: the ring serves only the thread that made it.
  if (!ring_tried_ && options_.receive_ring && in_runtime_thread()) {
    ring_tried_ = true;
    ring_ = ReceiveRing::create(context_, options_.ring);
    if (!ring_) {
      base::log(kRuntimeLogTarget, base::Level::Debug, "packets read socket by socket: no io_uring",
                {{"error", std::strerror(errno)}});
    } else if (ring_->watch_reactor(context_.reactor->epoll_fd(), *poller_)) {
      // The ring's wait gathers what comes while the thread works: no rests.
      context_.reactor->set_ring(ring_.get());
      poller_->set_rests(false);
    } else {
      base::log(kRuntimeLogTarget, base::Level::Debug, "the ring reads, the reactor waits",
                {{"error", std::strerror(errno)}});
    }
  }
  return ring_.get();
}

void Runtime::add_resident(std::weak_ptr<const void> owner, std::function<void()> release) {
  base::MutexLock lock(mutex_);
  // Drop expired entries now and then so the list does not grow with every connection.
  if (residents_.size() >= 64 && residents_.size() % 64 == 0) {
    std::erase_if(residents_, [](const Resident& r) { return r.owner.expired(); });
  }
  residents_.push_back(Resident{std::move(owner), std::move(release)});
}

void Runtime::teardown_residents() {
  std::vector<Resident> residents;
  {
    base::MutexLock lock(mutex_);
    residents.swap(residents_);
  }
  for (Resident& r : residents) {
    if (auto owner = r.owner.lock()) r.release();
  }
}

}  // namespace brenn::common::runtime
