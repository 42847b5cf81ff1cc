// How the runtime hears that its connections' sockets and timers are ready. Each descriptor is registered
// once, for the life of its connection, in the epoll set asio's reactor already waits on, with an
// operation that goes back into the descriptor's queue after each report (no system call). A plain asio
// wait re-registers its descriptor (epoll_ctl) each time it is armed, and a set of our own that asio
// watches costs a second epoll_wait per wake-up; here a wake-up of the runtime's thread costs the
// reactor's one epoll_wait, however many sockets and timers are ready.
//
// Edge-triggered: a descriptor is reported when it becomes ready, not while it stays ready. A reader
// that stops before the kernel's queue is empty must come back by itself (post a turn); a socket reports
// each packet that arrives, and a timerfd each expiry after it was set (it need not be read).
//
// Under load the runtime's thread rests a moment after a wake-up before it waits again, so that the next
// wake-up reads many packets: with many connections busy, once the reports of a wake-up are handed out
// (pause()); with a few connections reading a burst, once the wake-up's work is done (rest_ns(), which the
// runtime's loop asks when it finds nothing left to run).
//
// Threading: the runtime's thread only (or whoever owns the runtime once its thread has ended).
#pragma once

#include <cxxabi.h>
#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace brenn::common::runtime {

// The monotonic clock in nanoseconds: the clock of the transport's timestamps and of the timerfds
// (CLOCK_MONOTONIC).
inline std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Runs fn for the runtime's loop. A broken invariant it throws must not take the loop down with it: it is
// logged, as the runtime logs a failed task, and the loop goes on.
template <class Fn>
JORV_CATCHES_FORCED_UNWIND void run_guarded(Fn&& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    base::log("brenn_common::runtime", base::Level::Error, "task failed", {{"error", e.what()}});
  } catch (...) {
    base::log("brenn_common::runtime", base::Level::Error, "task failed", {{"error", "unknown exception"}});
  }
}

// What a registered descriptor reports to.
class PollTarget {
 public:
  virtual ~PollTarget() = default;
  // `tag` as registered; `writable`: the one-off report watch_writable asked for, else readiness to read
  // (or an error pending on the descriptor).
  virtual void on_ready(std::uint32_t tag, bool writable) = 0;
};

// A descriptor owned alone: closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

class Poller {
 public:
  // A registration. Keys are never reused: a readiness reported for a registration that was removed
  // meanwhile (in the same wake-up, or for a descriptor number that now belongs to another registration)
  // finds no target and is dropped.
  using Key = std::uint64_t;

  explicit Poller(asio::io_context& context);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches fd for readability (and errors); the target is kept until remove() or clear(). Returns the
  // key, or 0 with errno set. The caller keeps fd open until it removes it.
  Key add(int fd, std::shared_ptr<PollTarget> target, std::uint32_t tag);
  // Reports the registration's writability once (a writable descriptor at once). For the rare socket whose
  // buffer is full: watching writability for good would report every packet the kernel frees. Returns
  // false with errno set on failure.
  bool watch_writable(Key key);
  // Stops watching (call before closing the descriptor) and drops the target. Readiness of the key still
  // waiting to be handed out is dropped.
  void remove(Key key);
  // Removes every registration without calling its target (the runtime's end).
  void clear();
  // Another reads the descriptor (the runtime's ring): its registration no longer watches readability (nor
  // reports it), and stays for writability (watch_writable) until remove().
  void leave_reads(int fd);
  // Whether the runtime's thread rests under load (see wants_rest()); off where its wait gathers packets by
  // itself.
  void set_rests(bool on) { rests_ = on; }

  // Packets a target read from its descriptor in one go: how busy the runtime's connections are, and
  // whether resting lets them pile up.
  void note_packets(std::size_t count);
  // Whether the runtime's thread may rest once the work of this wake-up is done (cheap: asked after each
  // handler). Then, with nothing left to run, how long it rests before it waits again, in ns (0: not at
  // all).
  bool wants_rest() const;
  std::uint64_t rest_ns();
  static void rest(std::uint64_t ns);

 private:
  struct ReadyOp;
  struct Entry;
  void hand_out(Key key);
  void note_load(Entry& entry);
  void roll_window(std::uint64_t now);
  std::uint64_t burst_rest(std::uint64_t now);
  bool bursting() const;
  void pause();
  static void call(PollTarget& target, std::uint32_t tag, bool writable);
  void release_write_watch(Entry& entry);
  void drop(Entry& entry);

  asio::io_context& context_;
  std::unordered_map<Key, std::unique_ptr<Entry>> entries_;
  Key next_key_ = 1;

  // Load: registrations reported within a window of kLoadWindowNs; from kBusyTargets of them on, the
  // next window's wake-ups are followed by a rest of kPauseNs. The rest is what a packet may wait at most
  // for its turn; a voice packet's 20 ms and the jitter its receiver absorbs dwarf it.
  static constexpr std::uint64_t kLoadWindowNs = 20'000'000;
  static constexpr std::uint64_t kPauseNs = 2'000'000;
  static constexpr int kBusyTargets = 8;
  // A few connections that read kBurstPackets or more in a window (more than one a millisecond: a burst, a
  // bulk transfer, a quick exchange of calls) rest after each wake-up for as long as the rests pay: a
  // burst's packets pile up meanwhile (the peer sends regardless), an exchange's do not (its peer waits for
  // our answer, which the rest only delays). Rests come in groups of kRestsPerTrial, and a group pays when
  // its rests gathered kGatheredPerRest packets each on average (an exchange's gather one at most): the
  // first groups rest kTrialPauseNs each, short enough that an exchange's answers come hardly later (a few
  // of them, the group's) and long enough for a burst to pay; once a group paid, rests are kBurstPauseNs.
  // A group that does not pay stops them for a while (one that follows a group that paid, only when the
  // next does not pay either), kBackoffNs at first and twice as long after each further one, up to
  // kMaxBackoffNs.
  static constexpr std::uint64_t kBurstPackets = 20;
  static constexpr std::uint64_t kTrialPauseNs = 250'000;
  static constexpr std::uint64_t kBurstPauseNs = 1'000'000;
  static constexpr int kRestsPerTrial = 4;
  static constexpr std::uint64_t kGatheredPerRest = 2;
  static constexpr std::uint64_t kBackoffNs = 250'000'000;
  static constexpr std::uint64_t kMaxBackoffNs = 1'600'000'000;
  std::uint64_t window_start_ns_ = 0;
  int busy_in_window_ = 0;  // registrations reported since window_start_ns_
  std::uint64_t packets_in_window_ = 0;  // read since window_start_ns_
  bool busy_ = false;
  bool pause_posted_ = false;
  bool bursting_ = false;  // the last window read kBurstPackets or more
  bool reported_ = false;  // a registration was reported since the last rest
  std::uint64_t packets_since_rest_ = 0;
  bool rested_for_burst_ = false;  // the last rest was a burst's
  bool burst_paid_ = false;        // the last group of rests paid: rests are kBurstPauseNs
  bool burst_doubted_ = false;     // and the one after it did not
  int trial_rests_ = 0;
  std::uint64_t trial_packets_ = 0;
  std::uint64_t burst_backoff_ns_ = kBackoffNs;
  std::uint64_t burst_resumes_ns_ = 0;  // no burst rests before this time
  bool rests_ = true;
};

}  // namespace brenn::common::runtime
