#include "brenn/common/runtime/receive_ring.hpp"

#include <cxxabi.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "brenn/common/runtime/poller.hpp"

namespace brenn::common::runtime {

namespace {
constexpr const char* kRingLogTarget = "brenn_common::runtime";
// Completions: room for every buffer's packet and the ends of many sockets' receives in one wake-up (the
// kernel keeps any beyond it, IORING_FEAT_NODROP).
constexpr unsigned kCqEntries = 4096;
// Rounds of enter-and-hand-out in one wake-up (a re-armed receive brings the packets that wait at once)
// before other work gets its turn.
constexpr int kRoundsPerWakeup = 8;
// The kernel runs at most this many sockets' deferred receives per enter (from 6.12 on); an enter that
// brought news of as many sockets may have left some for the next one.
constexpr std::size_t kDeferredPerEnter = 20;
constexpr std::uint16_t kBufferGroup = 0;
// Gathering: from kGatherFrom packets in the last window of kPaceWindowNs on (1.5 a millisecond), the wait
// returns once it has kMaxGather packets or once the time in which kGatheredPerWait of them would come at
// that pace has passed (never less than kMinGatherUsec, never more than kMaxGatherUsec), with what came
// meanwhile. A wait that gathered nothing is followed by one that returns with the first packet. So a
// packet waits kMaxGatherUsec at most for its turn. Below that pace a wait would hold about one packet and
// gather nothing: ten rooms of voice (1,000 packets a second) are read as they come. At the pace of fifty
// (some 5,000), each wake-up costs the thread and the asyncio loop it wakes more CPU than the packets it
// brings, and a wait of about ten packets' time brings the process's CPU near that of the rests it
// replaced, with less latency.
// The window is as long as a voice frame, so that the pace of rooms that send their frames together (a
// burst every 20 ms, quiet between) is still known when the next burst's first packet comes: a shorter one
// forgets it in the quiet, and each burst's first packets would wake the thread one by one.
// The gathering waits that brought packets come in groups of kTrialWaits, and a group that gathered fewer
// than kPaidPerTrial packets, three a wait, stops them for kBackoffNs, twice as long after each further one
// that does not pay, up to kMaxBackoffNs: an exchange, whose peer waits for our answer, gathers what one
// answer brings (a packet and its acknowledgement, two), and each of its waits holds that answer up for the
// whole time.
constexpr std::uint64_t kPaceWindowNs = 20'000'000;
constexpr std::uint64_t kGatherFrom = 30;
constexpr std::uint64_t kGatheredPerWait = 10;
constexpr std::uint64_t kMinGatherUsec = 100;
constexpr std::uint64_t kMaxGatherUsec = 2000;
constexpr std::uint64_t kMaxGather = 16;
constexpr int kTrialWaits = 8;
constexpr std::uint64_t kPaidPerTrial = 24;
constexpr std::uint64_t kBackoffNs = 250'000'000;
constexpr std::uint64_t kMaxBackoffNs = 1'600'000'000;

int sys_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}
int sys_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, nullptr, 0));
}
int sys_register(int fd, unsigned opcode, void* arg, unsigned n) {
  return static_cast<int>(::syscall(__NR_io_uring_register, fd, opcode, arg, n));
}

template <class T>
T* at(void* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<std::uint8_t*>(base) + offset);
}

unsigned load_acquire(const unsigned* p) { return std::atomic_ref<const unsigned>(*p).load(std::memory_order_acquire); }
void store_release(unsigned* p, unsigned v) { std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release); }

}  // namespace

std::shared_ptr<ReceiveRing> ReceiveRing::create(asio::io_context& context, Options options) {
  std::shared_ptr<ReceiveRing> ring(new ReceiveRing(context));
  ReceiveRing& r = *ring;
  r.options_ = options;
  const auto fail = [&ring] {
    const int err = errno;
    ring->close();
    errno = err;
    return nullptr;
  };
  const auto power_of_two = [](std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (!power_of_two(options.buffers) || options.buffers > 32768 ||
      options.buffer_size <= sizeof(io_uring_recvmsg_out) || !power_of_two(options.submission_slots) ||
      options.submission_slots > kCqEntries) {
    errno = EINVAL;
    return nullptr;
  }
  io_uring_params p{};
  // Completions come only when this thread enters the ring (DEFER_TASKRUN, which needs SINGLE_ISSUER); the
  // flag of the submission ring says when the kernel holds more work for it (TASKRUN_FLAG).
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG | IORING_SETUP_CQSIZE |
            IORING_SETUP_SUBMIT_ALL;
  p.cq_entries = kCqEntries;
  r.ring_fd_ = sys_setup(options.submission_slots, &p);
  if (r.ring_fd_ < 0) return fail();
  if ((p.features & IORING_FEAT_NODROP) == 0 || (p.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    errno = EINVAL;
    return fail();
  }
  r.sq_map_size_ = std::max<std::size_t>(p.sq_off.array + p.sq_entries * sizeof(unsigned),
                                         p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe));
  r.sq_map_ = ::mmap(nullptr, r.sq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.ring_fd_,
                     IORING_OFF_SQ_RING);
  if (r.sq_map_ == MAP_FAILED) {
    r.sq_map_ = nullptr;
    return fail();
  }
  r.sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes =
      ::mmap(nullptr, r.sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.ring_fd_, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return fail();
  r.sqes_ = static_cast<io_uring_sqe*>(sqes);
  void* m = r.sq_map_;
  r.sq_head_ = at<unsigned>(m, p.sq_off.head);
  r.sq_tail_ = at<unsigned>(m, p.sq_off.tail);
  r.sq_mask_ = *at<unsigned>(m, p.sq_off.ring_mask);
  r.sq_entries_ = p.sq_entries;
  r.sq_flags_ = at<unsigned>(m, p.sq_off.flags);
  r.sq_array_ = at<unsigned>(m, p.sq_off.array);
  r.cq_head_ = at<unsigned>(m, p.cq_off.head);
  r.cq_tail_ = at<unsigned>(m, p.cq_off.tail);
  r.cq_mask_ = *at<unsigned>(m, p.cq_off.ring_mask);
  r.cq_flags_ = at<unsigned>(m, p.cq_off.flags);
  r.cqes_ = at<io_uring_cqe>(m, p.cq_off.cqes);
  r.sq_local_tail_ = *r.sq_tail_;

  // The buffers: their descriptors in a ring of their own the kernel takes from, and the memory, left
  // untouched (only the pages packets are written into become resident).
  r.buf_ring_size_ = options.buffers * sizeof(io_uring_buf);
  void* br = ::mmap(nullptr, r.buf_ring_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (br == MAP_FAILED) return fail();
  r.buf_ring_ = static_cast<io_uring_buf_ring*>(br);
  r.buffers_size_ = options.buffers * options.buffer_size;
  void* mem = ::mmap(nullptr, r.buffers_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return fail();
  r.buffers_ = static_cast<std::uint8_t*>(mem);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(r.buf_ring_);
  reg.ring_entries = options.buffers;
  reg.bgid = kBufferGroup;
  if (sys_register(r.ring_fd_, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) return fail();
  for (std::uint32_t i = 0; i < options.buffers; ++i) r.give_back(static_cast<std::uint16_t>(i));
  r.publish_buffers();

  r.self_ = ring;
  return ring;
}

ReceiveRing::~ReceiveRing() { close(); }

void ReceiveRing::close() {
  // Signals queued for a wait that will not come are written here (one the kernel took already, twice: a
  // consumer woken for nothing drains nothing).
  for (const auto& [fd, owner] : std::exchange(signals_, {})) write_eventfd(fd);
  registrations_.clear();
  listed_.clear();
  unarmed_.clear();
  reactor_fd_ = -1;
  reactor_armed_ = false;
  poller_ = nullptr;
  // Closing the ring cancels its requests and lets go of the sockets they hold.
  if (ring_fd_ >= 0) ::close(ring_fd_);
  ring_fd_ = -1;
  if (sq_map_ != nullptr) ::munmap(sq_map_, sq_map_size_);
  if (sqes_ != nullptr) ::munmap(sqes_, sqes_size_);
  if (buf_ring_ != nullptr) ::munmap(buf_ring_, buf_ring_size_);
  if (buffers_ != nullptr) ::munmap(buffers_, buffers_size_);
  sq_map_ = nullptr;
  sqes_ = nullptr;
  buf_ring_ = nullptr;
  buffers_ = nullptr;
}

ReceiveRing::Key ReceiveRing::add(int fd, std::shared_ptr<RingReader> reader) {
  if (ring_fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  const Key key = next_key_++;
  Registration& r = registrations_[key];
  r.reader = std::move(reader);
  r.fd = fd;
  arm(key, r);
  // Armed now: packets already queued are taken at once, and the next round hands them out.
  if (!running_ && !submit()) {
    const int err = errno;
    registrations_.erase(key);
    errno = err;
    return 0;
  }
  // The ring reads it: a report of each packet through the reactor would cost the wait an epoll_wait.
  if (poller_ != nullptr) poller_->leave_reads(fd);
  return key;
}

bool ReceiveRing::watch_reactor(int epoll_fd, Poller& poller) {
  if (ring_fd_ < 0) {
    errno = EBADF;
    return false;
  }
  reactor_fd_ = epoll_fd;
  arm_reactor_watch();
  // A poll the kernel refuses fails as it is submitted: its completion is in the ring when the enter returns.
  int refused = reactor_armed_ && enter(true) ? 0 : (errno != 0 ? errno : EAGAIN);
  for (unsigned head = *cq_head_; refused == 0 && head != load_acquire(cq_tail_); ++head) {
    const io_uring_cqe& cqe = cqes_[head & cq_mask_];
    if (cqe.user_data == kReactorData && cqe.res < 0) refused = -cqe.res;
  }
  if (refused != 0) {
    reactor_fd_ = -1;
    reactor_armed_ = false;
    errno = refused;
    return false;
  }
  poller_ = &poller;
  return true;
}

bool ReceiveRing::signal_with_wait(int eventfd, std::shared_ptr<const void> owner) {
  if (!waits() || sq_local_tail_ - load_acquire(sq_head_) >= sq_entries_) return false;
  // The descriptor stays open until the kernel took the write: its number, closed and reused by another
  // thread meanwhile, would take the write instead.
  signals_.emplace_back(eventfd, std::move(owner));
  static const std::uint64_t kOne = 1;
  io_uring_sqe* sqe = next_sqe();
  sqe->opcode = IORING_OP_WRITE;
  sqe->fd = eventfd;
  sqe->addr = reinterpret_cast<std::uint64_t>(&kOne);
  sqe->len = sizeof kOne;
  sqe->off = ~0ull;  // no position: an eventfd has none
  // No completion unless it failed: a wait for one completion must not end for it.
  sqe->flags = IOSQE_CQE_SKIP_SUCCESS;
  sqe->user_data = kSignalData;
  return true;
}

// Multishot: each report of the epoll descriptor (an entry of its set became ready) posts a completion, and
// the poll stays armed.
void ReceiveRing::arm_reactor_watch() {
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) return;
  sqe->opcode = IORING_OP_POLL_ADD;
  sqe->fd = reactor_fd_;
  sqe->poll32_events = POLLIN;
  sqe->len = IORING_POLL_ADD_MULTI;
  sqe->user_data = kReactorData;
  reactor_armed_ = true;
}

void ReceiveRing::remove(Key key) {
  auto it = registrations_.find(key);
  if (it == registrations_.end()) return;
  Registration& r = it->second;
  for (std::uint16_t b : r.buffers) give_back(b);
  if (!r.buffers.empty()) publish_buffers();
  const bool armed = r.armed;
  registrations_.erase(it);
  if (ring_fd_ < 0) return;
  // The requests hold the socket: cancelled before the caller closes it, so that it closes with it (a
  // port that stays bound would take the server's packets, and no refusal would answer them). The
  // cancelled request lets go of the socket once the kernel's deferred work runs: this enter runs it
  // (the completions it brings wait in the ring for the next round). Inside a round, its next enter
  // submits the cancel.
  if (armed) queue_cancel(key);
  if (!running_) enter(true);
}

void ReceiveRing::arm(Key key, Registration& r) {
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) {
    // The queue is full and the kernel took none of it (out of memory, or the ring is gone). Left as it
    // is, the socket would be deaf: no receive reports its packets, and its readiness finds nothing for
    // the ring to do. The next round arms it: that of the next wake-up, which its next packet brings
    // (its readiness reports each arrival), or a later round of this one.
    if (!r.unarmed && ring_fd_ >= 0) {
      r.unarmed = true;
      unarmed_.push_back(key);
    }
    return;
  }
  r.unarmed = false;
  sqe->opcode = IORING_OP_RECVMSG;
  sqe->fd = r.fd;
  sqe->addr = reinterpret_cast<std::uint64_t>(&header_);
  sqe->len = 1;
  sqe->ioprio = IORING_RECV_MULTISHOT;
  sqe->flags = IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  sqe->user_data = key;
  r.armed = true;
  r.rearm = false;
}

void ReceiveRing::arm_unarmed() {
  std::vector<Key> keys;
  keys.swap(unarmed_);
  for (const Key key : keys) {
    auto it = registrations_.find(key);
    if (it == registrations_.end() || !it->second.unarmed) continue;  // removed, or armed since
    it->second.unarmed = false;
    arm(key, it->second);  // back in the list while there is still no slot
  }
}

void ReceiveRing::queue_cancel(std::uint64_t user_data) {
  io_uring_sqe* sqe = next_sqe();
  if (sqe == nullptr) return;
  sqe->opcode = IORING_OP_ASYNC_CANCEL;
  sqe->fd = -1;
  sqe->addr = user_data;
  sqe->user_data = kCancelData;
}

io_uring_sqe* ReceiveRing::next_sqe() {
  if (ring_fd_ < 0) return nullptr;
  if (sq_local_tail_ - load_acquire(sq_head_) >= sq_entries_ && !submit()) return nullptr;
  if (sq_local_tail_ - load_acquire(sq_head_) >= sq_entries_) return nullptr;
  const unsigned index = sq_local_tail_ & sq_mask_;
  io_uring_sqe* sqe = &sqes_[index];
  std::memset(sqe, 0, sizeof *sqe);
  sq_array_[index] = index;
  ++sq_local_tail_;
  ++to_submit_;
  return sqe;
}

bool ReceiveRing::submit() { return enter(false); }

bool ReceiveRing::enter(bool get_events) {
  store_release(sq_tail_, sq_local_tail_);
  for (;;) {
    const int n = sys_enter(ring_fd_, to_submit_, 0, get_events ? IORING_ENTER_GETEVENTS : 0);
    if (n >= 0) {
      entered();
      return true;
    }
    if (errno == EINTR) {
      entered();
      continue;
    }
    return enter_failed();
  }
}

// EBUSY/EAGAIN: completions to take first (the caller's next round does); others are logged once each.
// EEXIST: another thread than the ring's (the runtime's end, once its thread is gone): nothing to do.
bool ReceiveRing::enter_failed() {
  if (errno != EBUSY && errno != EAGAIN && errno != EEXIST) {
    base::log(kRingLogTarget, base::Level::Error, "io_uring_enter failed", {{"error", std::strerror(errno)}});
  }
  return false;
}

// What the kernel took of the submission ring is gone from it (its head moved): an enter whose wait ended
// in an error (its time up) says nothing of what it submitted, and the head does. Once the signals' writes
// were taken, their descriptors may close.
void ReceiveRing::entered() {
  to_submit_ = sq_local_tail_ - load_acquire(sq_head_);
  if (to_submit_ == 0) signals_.clear();
}

bool ReceiveRing::enter_waiting(long usec, unsigned gather, long gather_usec) {
  store_release(sq_tail_, sq_local_tail_);
  __kernel_timespec ts{};
  io_uring_getevents_arg arg{};
  const bool timed = usec > 0 || gather > 1;
  if (timed) {
    const long total = gather > 1 ? gather_usec : usec;
    ts.tv_sec = total / 1'000'000;
    ts.tv_nsec = (total % 1'000'000) * 1000;
    arg.ts = reinterpret_cast<std::uint64_t>(&ts);
  }
  const unsigned flags = IORING_ENTER_GETEVENTS | (timed ? IORING_ENTER_EXT_ARG : 0U);
  const int n = static_cast<int>(::syscall(__NR_io_uring_enter, ring_fd_, to_submit_, gather, flags,
                                           timed ? &arg : nullptr, timed ? sizeof arg : 0));
  entered();  // the submissions went before the wait, however it ended
  if (n >= 0) return true;
  // Woken by a signal, or the time was up: what came is taken.
  if (errno == EINTR || errno == ETIME) return true;
  return enter_failed();
}

void ReceiveRing::count_packets(std::size_t count) {
  const std::uint64_t now = monotonic_ns();
  if (now >= window_start_ns_ + kPaceWindowNs) {
    last_window_packets_ = now < window_start_ns_ + 2 * kPaceWindowNs ? window_packets_ : 0;
    window_packets_ = 0;
    window_start_ns_ = now;
  }
  window_packets_ += count;
}

unsigned ReceiveRing::gathering(long& gather_usec) {
  if (std::exchange(gathered_nothing_, false)) return 1;
  const std::uint64_t now = monotonic_ns();
  if (now < gather_resumes_ns_ || now >= window_start_ns_ + 2 * kPaceWindowNs) return 1;  // paused, or quiet since
  const std::uint64_t pace = std::max(last_window_packets_, window_packets_);  // per window
  if (pace < kGatherFrom) return 1;
  gather_usec =
      static_cast<long>(std::clamp(kGatheredPerWait * kPaceWindowNs / pace / 1000, kMinGatherUsec, kMaxGatherUsec));
  return static_cast<unsigned>(kMaxGather);
}

// The packets a gathering wait brought: each group of kTrialWaits decides whether the next go on.
void ReceiveRing::note_gathered(std::uint64_t packets) {
  gathered_nothing_ = packets == 0;
  // One that found nothing (the quiet after a burst) tells nothing of what waiting brings: the next wait
  // returns with the first packet anyway.
  if (packets == 0) return;
  trial_packets_ += packets;
  if (++trial_waits_ < kTrialWaits) return;
  const bool paid = trial_packets_ >= kPaidPerTrial;
  trial_waits_ = 0;
  trial_packets_ = 0;
  if (paid) {
    backoff_ns_ = kBackoffNs;
    return;
  }
  const std::uint64_t backoff = backoff_ns_ == 0 ? kBackoffNs : backoff_ns_;
  gather_resumes_ns_ = monotonic_ns() + backoff;
  backoff_ns_ = std::min(2 * backoff, kMaxBackoffNs);
}

// The runtime thread's wait: one enter submits, sleeps and runs the deferred receives. What the kernel left
// for later (more sockets' receives than an enter runs, packets that came during the hand-out) the
// scheduler's next look takes, at once (with the first packet) or with the next gathering.
bool ReceiveRing::wait(long usec) {
  if (ring_fd_ < 0) return true;
  reactor_reported_ = false;
  if (!unarmed_.empty()) arm_unarmed();
  if (reactor_fd_ >= 0 && !reactor_armed_) arm_reactor_watch();
  unsigned gather = 1;
  if (usec != 0) {
    long gather_usec = 0;
    if (usec < 0) gather = gathering(gather_usec);
    enter_waiting(usec, gather, gather_usec);
  } else if (to_submit_ != 0 || work_waits()) {
    enter(true);
  } else {
    return false;  // nothing came: a look that costs no call
  }
  running_ = true;
  const auto self = self_.lock();  // a reader may drop the runtime's last other reference
  const std::uint64_t packets_before = packets_;
  reap();
  if (gather > 1) note_gathered(packets_ - packets_before);
  hand_out();
  running_ = false;
  return reactor_reported_ || ring_fd_ < 0;
}

void ReceiveRing::give_back(std::uint16_t buffer) {
  // The entries from the ring's start (its flexible array member sits further on in C++, after an empty
  // member of size one); the first one's last field is the ring's tail.
  io_uring_buf& slot = reinterpret_cast<io_uring_buf*>(buf_ring_)[buf_tail_ & (options_.buffers - 1)];
  slot.addr = reinterpret_cast<std::uint64_t>(buffers_ + buffer * options_.buffer_size);
  slot.len = static_cast<std::uint32_t>(options_.buffer_size);
  slot.bid = buffer;
  ++buf_tail_;
}

void ReceiveRing::publish_buffers() {
  std::atomic_ref<std::uint16_t>(buf_ring_->tail).store(buf_tail_, std::memory_order_release);
}

void ReceiveRing::wake() {
  // The first report of a wake-up enters the ring, which brings the packets of every socket that has some;
  // the reports after it find nothing waiting (unless more came meanwhile) and cost no call.
  if (ring_fd_ < 0 || running_ || (to_submit_ == 0 && unarmed_.empty() && !work_waits())) return;
  run();
}

void ReceiveRing::post_run() {
  if (run_posted_) return;
  run_posted_ = true;
  asio::post(context_, [weak = self_] {
    if (auto ring = weak.lock()) {
      ring->run_posted_ = false;
      if (!ring->running_ && ring->ring_fd_ >= 0) ring->run();
    }
  });
}

bool ReceiveRing::work_waits() const {
  // TASKRUN: receives the kernel holds for this thread; CQ_OVERFLOW: completions beyond the ring's room;
  // and completions in it (a receive armed or re-armed takes what waits in its socket at once).
  return (std::atomic_ref<const unsigned>(*sq_flags_).load(std::memory_order_acquire) &
          (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0 ||
         load_acquire(cq_tail_) != *cq_head_;
}

void ReceiveRing::run() {
  running_ = true;
  const auto self = self_.lock();  // a reader may drop the runtime's last other reference
  for (int round = 0;; ++round) {
    const bool entered = enter(true);
    const std::size_t sockets = reap();
    hand_out();
    if (ring_fd_ < 0) break;
    // The enter took the queue: slots for the receives that found none.
    if (!unarmed_.empty()) arm_unarmed();
    // Another round for the re-armed receives and cancels, and for the deferred receives the kernel left.
    if (to_submit_ == 0 && sockets < kDeferredPerEnter && !work_waits()) break;
    if (round + 1 == kRoundsPerWakeup || !entered) {
      post_run();  // other work first; a round of its own goes on
      break;
    }
  }
  running_ = false;
}

void ReceiveRing::list(Key key, Registration& r) {
  if (r.listed) return;
  r.listed = true;
  listed_.push_back(key);
}

std::size_t ReceiveRing::reap() {
  unsigned head = *cq_head_;
  const unsigned tail = load_acquire(cq_tail_);
  bool returned = false;
  std::size_t packets = 0;
  for (; head != tail; ++head) {
    const io_uring_cqe& cqe = cqes_[head & cq_mask_];
    const std::uint64_t data = cqe.user_data;
    if (data == kCancelData) continue;
    if (data == kSignalData) {
      // The consumer it was for is gone (its eventfd with it): nothing to wake.
      continue;
    }
    if (data == kReactorData) {
      if (reactor_fd_ < 0) continue;
      // A poll that ended (the ring's completions overflowed, or an error) is armed again with the next
      // enter; the reactor is asked meanwhile, for what it may have missed.
      reactor_reported_ = true;
      if ((cqe.flags & IORING_CQE_F_MORE) == 0) reactor_armed_ = false;
      continue;
    }
    const bool has_buffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    const auto buffer = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
    auto it = registrations_.find(data);
    if (it == registrations_.end()) {
      // A request of a socket that was removed: only its buffer comes back.
      if (has_buffer) {
        give_back(buffer);
        returned = true;
      }
      continue;
    }
    Registration& r = it->second;
    if (has_buffer) {
      const std::uint8_t* bytes = buffers_ + buffer * options_.buffer_size;
      io_uring_recvmsg_out out;
      std::memcpy(&out, bytes, sizeof out);
      const std::size_t present =
          cqe.res > static_cast<int>(sizeof out) ? static_cast<std::size_t>(cqe.res) - sizeof out : 0;
      if ((out.flags & MSG_TRUNC) != 0 || out.payloadlen > present) {
        ++truncated_;
        give_back(buffer);
        returned = true;
      } else {
        r.packets.emplace_back(bytes + sizeof out, out.payloadlen);
        ++packets;
        r.buffers.push_back(buffer);
        list(it->first, r);
      }
    } else if (cqe.res < 0 && cqe.res != -ENOBUFS && cqe.res != -ECANCELED) {
      r.error = -cqe.res;
      list(it->first, r);
    }
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
      // The receive ended (an error, the buffers ran out): armed again once the buffers are back.
      r.armed = false;
      r.rearm = true;
      list(it->first, r);
    }
  }
  store_release(cq_head_, head);
  if (returned) publish_buffers();
  if (packets != 0) count_packets(packets);
  packets_ += packets;
  return listed_.size();
}

void ReceiveRing::hand_out() {
  std::vector<Key> listed;
  listed.swap(listed_);
  std::vector<std::span<const std::uint8_t>> packets;
  std::vector<std::uint16_t> buffers;
  for (const Key key : listed) {
    auto it = registrations_.find(key);
    if (it == registrations_.end()) continue;
    Registration& r = it->second;
    r.listed = false;
    packets.swap(r.packets);
    buffers.swap(r.buffers);
    const int error = std::exchange(r.error, 0);
    const std::shared_ptr<RingReader> reader = r.reader;  // it may remove itself while it runs
    if (!packets.empty() || error != 0) run_guarded([&] { reader->on_ring_packets(packets, error); });
    for (std::uint16_t b : buffers) give_back(b);
    if (!buffers.empty()) publish_buffers();
    packets.clear();
    buffers.clear();
    it = registrations_.find(key);
    if (it == registrations_.end()) continue;
    // The lists go back, empty, keeping their storage for the registration's next packets.
    it->second.packets.swap(packets);
    it->second.buffers.swap(buffers);
    if (it->second.rearm && !it->second.armed) arm(key, it->second);
  }
  listed.clear();
  if (listed_.empty()) listed_.swap(listed);  // keeps its storage
}

}  // namespace brenn::common::runtime
