// One timer for the deadlines of many connections that send voice on threads of their own.
//
// A connection's own timerfd follows its transport's earliest deadline, and voice moves that deadline with
// every datagram: each one sets a loss-detection deadline that the peer's acknowledgement cancels, and each
// echo an acknowledgement deadline that the next datagram takes along. Followed connection by connection,
// that is a timerfd_settime per datagram on the sending thread. Once many connections of a runtime carry
// voice (kShareFrom), their deadlines go here instead: each member's earliest deadline is a number kept under
// this timer's lock (no system call), and the one timerfd is moved only when a deadline comes earlier than
// the one it is set for. When it fires, the runtime's thread hands the deadlines that are due to their
// connections, and sets it once for the earliest of the others. Deadlines are rounded up to a kGridNs grid,
// so that the deadlines of many connections fall due together: a deadline is honoured at most kGridNs late
// (plus the runtime thread's rest under load, see Poller). An acknowledgement's deadline leaves 3 ms of the
// peer's allowance for both (cmake/ngtcp2/probe.c). Deadlines further than kFarNs ahead (keep-alives) go on
// the coarser kFarGridNs grid that connections use for their own timers.
//
// A member that sent no voice for kVoiceGapNs leaves at the next firing and goes back to its own timer, and
// while fewer than kShareFrom connections are members, each one keeps its own timer: a timer shared by a
// single connection would wake the runtime's thread for each cancelled deadline instead of the sender's
// settime.
//
// Threading: join, set and leave on any thread (the caller holds its connection's transport lock: this
// lock is taken after it, never before); attach and the firing on the runtime's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/common/runtime/poller.hpp"

namespace brenn::common::runtime {

class SharedTimer : public PollTarget, public std::enable_shared_from_this<SharedTimer> {
 public:
  // The connection a member stands for.
  class Client {
   public:
    virtual ~Client() = default;
    // Its deadline may be due (or the member went back to its own timer): it handles what is due and sets
    // its next deadline. Runtime thread, no lock held.
    virtual void on_shared_expiry() = 0;
  };
  struct Member;

  static constexpr int kShareFrom = 8;
  static constexpr std::uint64_t kGridNs = 1'000'000;
  static constexpr std::uint64_t kFarNs = 1'000'000'000;
  static constexpr std::uint64_t kFarGridNs = 250'000'000;
  static constexpr std::uint64_t kVoiceGapNs = 100'000'000;

  SharedTimer();
  ~SharedTimer() override;
  SharedTimer(const SharedTimer&) = delete;
  SharedTimer& operator=(const SharedTimer&) = delete;

  // Creates the timerfd and registers it with the runtime's poller, once. False when that failed (nobody
  // may join then). Runtime thread.
  bool attach(Poller& poller) JORV_EXCLUDES(mutex_);
  // Makes the client a member, for voice sent at voice_ns; null when the timer is not attached.
  std::shared_ptr<Member> join(std::weak_ptr<Client> client, std::uint64_t voice_ns) JORV_EXCLUDES(mutex_);
  // Whether members use this timer now (enough of them carry voice).
  bool active() const { return members_count_.load(std::memory_order_relaxed) >= kShareFrom; }
  // The member's earliest deadline now (UINT64_MAX: none), and when it last sent voice (0: leaves it).
  void set(Member& member, std::uint64_t deadline_ns, std::uint64_t voice_ns = 0) JORV_EXCLUDES(mutex_);
  // The member is gone (its connection ended) or goes back to its own timer.
  void leave(Member& member) JORV_EXCLUDES(mutex_);

  // The timer's report. Runtime thread.
  void on_ready(std::uint32_t tag, bool writable) override JORV_EXCLUDES(mutex_);

 private:
  void arm(std::uint64_t deadline_ns, std::uint64_t now_ns) JORV_REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  OwnedFd fd_ JORV_GUARDED_BY(mutex_);
  bool attached_ JORV_GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<Member>> members_ JORV_GUARDED_BY(mutex_);
  std::atomic<int> members_count_{0};
  // The deadline the timerfd is set for (0: none), and whether the runtime's thread is handing deadlines
  // out (it sets the timerfd when done, for what its clients and other threads set meanwhile).
  std::uint64_t armed_ns_ JORV_GUARDED_BY(mutex_) = 0;
  bool firing_ JORV_GUARDED_BY(mutex_) = false;
};

struct SharedTimer::Member {
  std::weak_ptr<Client> client;
  // Guarded by the timer's lock.
  std::uint64_t deadline_ns = UINT64_MAX;
  std::uint64_t voice_ns = 0;
  // Set under the lock; its client reads it without.
  std::atomic<bool> left{false};
};

}  // namespace brenn::common::runtime
