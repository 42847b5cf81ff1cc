#include "brenn/common/runtime/poller.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <type_traits>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "brenn/common/runtime/round_end.hpp"

namespace brenn::common::runtime {

// The registration goes through asio's reactor itself (its detail layer, the way asio registers its own
// internal descriptors): the public calls re-register a descriptor with each wait. Pinned to the reactor
// this was written against.
using Reactor = asio::detail::epoll_reactor;
static_assert(std::is_same_v<asio::detail::reactor, Reactor>, "the poller needs asio's epoll reactor");
static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 102300, "check the poller against this asio's reactor");

namespace {
Reactor& reactor_of(asio::io_context& context) { return asio::use_service<Reactor>(context); }
}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The pending read operation of one registration. The reactor performs it when the descriptor is reported;
// it reports "done, nothing more to try", so the reactor neither tries it again at once nor arms the
// descriptor anew, and completes it at once, outside the reactor's lock. The completion hands the
// readiness to the target and queues the same operation again: a push onto the descriptor's queue, no
// system call.
struct Poller::ReadyOp : asio::detail::reactor_op {
  ReadyOp(Poller* p, Key k)
      : reactor_op(asio::error_code(), &ReadyOp::perform_ready, &ReadyOp::complete), poller(p), key(k) {}

  static status perform_ready(asio::detail::reactor_op*) { return done_and_exhausted; }
  // owner is null when the operation is destroyed unrun (removed, or the reactor shut down): the entry
  // owns it.
  static void complete(void* owner, asio::detail::scheduler_operation* base, const asio::error_code&, std::size_t) {
    if (owner == nullptr) return;
    auto* op = static_cast<ReadyOp*>(base);
    op->queued = false;
    op->poller->hand_out(op->key);  // op may be gone after this
  }

  Poller* poller;
  Key key;
  // In the descriptor's queue. A queued operation counts as work of the context, as asio's own do: the
  // scheduler finishes one unit of work for each completion.
  bool queued = true;
};

struct Poller::Entry {
  std::shared_ptr<PollTarget> target;
  std::uint64_t reported_ns = 0;  // its last report
  std::uint32_t tag = 0;
  int fd = -1;
  Reactor::per_descriptor_data data = nullptr;
  std::unique_ptr<ReadyOp> op;
  // A duplicate of fd watched for writability, while a report of it is wanted.
  std::unique_ptr<asio::posix::stream_descriptor> write_watch;
};

// The reactor's wait becomes the context's idle state only once the reactor is put to work (asio's I/O
// objects do this when they are made).
Poller::Poller(asio::io_context& context) : context_(context) { reactor_of(context_).init_task(); }

Poller::~Poller() { clear(); }

Poller::Key Poller::add(int fd, std::shared_ptr<PollTarget> target, std::uint32_t tag) {
  const Key key = next_key_++;
  auto entry = std::make_unique<Entry>();
  entry->target = std::move(target);
  entry->tag = tag;
  entry->fd = fd;
  entry->op = std::make_unique<ReadyOp>(this, key);
  Reactor& reactor = reactor_of(context_);
  if (const int err = reactor.register_internal_descriptor(Reactor::read_op, fd, entry->data, entry->op.get());
      err != 0) {
    // The operation sits in the descriptor's queue: taken out (and destroyed unrun) with it.
    reactor.deregister_internal_descriptor(fd, entry->data);
    reactor.cleanup_descriptor_data(entry->data);
    errno = err;
    return 0;
  }
  asio::use_service<asio::detail::scheduler>(context_).work_started();
  entries_.emplace(key, std::move(entry));
  return key;
}

void Poller::hand_out(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  note_load(*it->second);
  const std::shared_ptr<PollTarget> target = it->second->target;  // it may remove itself while it runs
  const std::uint32_t tag = it->second->tag;
  call(*target, tag, false);
  // Queued again unless the target removed itself; its key is not reused, so a new registration is not
  // mistaken for it.
  it = entries_.find(key);
  if (it == entries_.end() || it->second->data == nullptr) return;  // removed, or its reads left meanwhile
  Entry& entry = *it->second;
  entry.op->queued = true;
  reactor_of(context_).start_op(Reactor::read_op, entry.fd, entry.data, entry.op.get(), true, true);
}

// Under load (kBusyTargets registrations or more reported within the last window) the runtime's thread rests
// kPauseNs once the reports of a wake-up are handed out, before it waits again: the packets that arrive
// meanwhile, of many connections, are read in one wake-up instead of one each.
void Poller::note_load(Entry& entry) {
  const std::uint64_t now = monotonic_ns();
  roll_window(now);
  if (entry.reported_ns < window_start_ns_) ++busy_in_window_;
  entry.reported_ns = now;
  reported_ = true;
  if (busy_ && rests_ && !pause_posted_) {
    pause_posted_ = true;
    asio::post(context_, [this] { pause(); });
  }
}

void Poller::pause() {
  pause_posted_ = false;
  rest(kPauseNs);
}

// What the round has woken must not wait out the rest.
void Poller::rest(std::uint64_t ns) {
  end_round();
  timespec t{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
  ::nanosleep(&t, nullptr);
}

void Poller::note_packets(std::size_t count) {
  packets_since_rest_ += count;
  packets_in_window_ += count;
}

void Poller::roll_window(std::uint64_t now) {
  if (now < window_start_ns_ + kLoadWindowNs) return;
  busy_ = busy_in_window_ >= kBusyTargets;
  // A window that ended long ago says nothing of the last one, which was quiet: a burst is over.
  bursting_ = now < window_start_ns_ + 2 * kLoadWindowNs && packets_in_window_ >= kBurstPackets;
  busy_in_window_ = 0;
  packets_in_window_ = 0;
  window_start_ns_ = now;
}

bool Poller::wants_rest() const {
  return rests_ && reported_ && bursting() && !busy_ && monotonic_ns() >= burst_resumes_ns_;
}

// A burst is seen as soon as its window has read kBurstPackets, not only in the window after.
bool Poller::bursting() const { return bursting_ || packets_in_window_ >= kBurstPackets; }

// Without a report since the last rest, the wake-up was the caller's work alone (a call posted from
// another thread): what arrives for it is not gathered by resting. Under the many connections' load the
// rest comes before the reports are handled (pause()).
std::uint64_t Poller::rest_ns() {
  if (!reported_) return 0;
  reported_ = false;
  const std::uint64_t now = monotonic_ns();
  roll_window(now);
  if (busy_) {
    packets_since_rest_ = 0;
    rested_for_burst_ = false;
    trial_rests_ = 0;
    trial_packets_ = 0;
    return 0;
  }
  return burst_rest(now);
}

// The packets read after a burst's rest show whether it paid; each group of kRestsPerTrial rests decides
// whether the next go on.
std::uint64_t Poller::burst_rest(std::uint64_t now) {
  const std::uint64_t gathered = packets_since_rest_;
  packets_since_rest_ = 0;
  if (rested_for_burst_) {
    ++trial_rests_;
    trial_packets_ += gathered;
  }
  rested_for_burst_ = false;
  if (trial_rests_ == kRestsPerTrial) {
    const bool pays = trial_packets_ >= kGatheredPerRest * kRestsPerTrial;
    trial_rests_ = 0;
    trial_packets_ = 0;
    if (pays) {
      burst_paid_ = true;
      burst_doubted_ = false;
      burst_backoff_ns_ = kBackoffNs;
    } else if (burst_paid_ && !burst_doubted_) {
      // One lean group of a burst whose rests paid: its peer's pace wavers (another process's turns), so
      // the burst's rests go on for one more group before they are judged.
      burst_doubted_ = true;
    } else {
      burst_paid_ = false;
      burst_doubted_ = false;
      burst_resumes_ns_ = now + burst_backoff_ns_;
      burst_backoff_ns_ = std::min(2 * burst_backoff_ns_, kMaxBackoffNs);
      return 0;
    }
  }
  if (!bursting() || now < burst_resumes_ns_) {
    trial_rests_ = 0;
    trial_packets_ = 0;
    burst_paid_ = false;
    burst_doubted_ = false;
    return 0;
  }
  rested_for_burst_ = true;
  return burst_paid_ ? kBurstPauseNs : kTrialPauseNs;
}

void Poller::call(PollTarget& target, std::uint32_t tag, bool writable) {
  run_guarded([&] { target.on_ready(tag, writable); });
}

bool Poller::watch_writable(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  Entry& entry = *it->second;
  if (entry.write_watch) return true;
  // A descriptor of its own: the reactor keeps one registration per descriptor, and this one comes and
  // goes with the wait.
  const int copy = ::fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  asio::error_code ec;
  entry.write_watch = std::make_unique<asio::posix::stream_descriptor>(context_);
  entry.write_watch->assign(copy, ec);
  if (ec) {
    ::close(copy);
    entry.write_watch.reset();
    errno = ec.value();
    return false;
  }
  entry.write_watch->async_wait(asio::posix::stream_descriptor::wait_write, [this, key](const asio::error_code& e) {
    if (e) return;  // removed meanwhile
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    release_write_watch(*found->second);
    const std::shared_ptr<PollTarget> target = found->second->target;
    call(*target, found->second->tag, true);
  });
  return true;
}

void Poller::release_write_watch(Entry& entry) {
  if (!entry.write_watch) return;
  // Released, not closed: asio leaves a descriptor it closes in the epoll set to the kernel, which drops it
  // only when the last duplicate closes, and the socket's own descriptor stays open.
  asio::error_code ignored;
  entry.write_watch->cancel(ignored);
  ::close(entry.write_watch->release());
  entry.write_watch.reset();
}

void Poller::drop(Entry& entry) {
  release_write_watch(entry);
  Reactor& reactor = reactor_of(context_);
  reactor.deregister_internal_descriptor(entry.fd, entry.data);
  reactor.cleanup_descriptor_data(entry.data);
  // Taken out unrun: its unit of work is finished here, not by the scheduler.
  if (entry.op->queued) asio::use_service<asio::detail::scheduler>(context_).work_finished();
}

void Poller::leave_reads(int fd) {
  for (auto& [key, entry] : entries_) {
    if (entry->fd != fd || entry->data == nullptr) continue;
    Reactor& reactor = reactor_of(context_);
    reactor.deregister_internal_descriptor(entry->fd, entry->data);
    reactor.cleanup_descriptor_data(entry->data);
    // Its operation went with the registration, unrun: its unit of work is finished here.
    if (entry->op->queued) {
      entry->op->queued = false;
      asio::use_service<asio::detail::scheduler>(context_).work_finished();
    }
  }
}

void Poller::remove(Key key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::unique_ptr<Entry> entry = std::move(it->second);
  entries_.erase(it);
  drop(*entry);
}

void Poller::clear() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& [key, entry] : entries) drop(*entry);
}

}  // namespace brenn::common::runtime
