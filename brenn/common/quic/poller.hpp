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
// Under load (many connections reporting within a short window) the runtime's thread rests a moment after
// each wake-up before it waits again, so that one wake-up reads the packets of many connections (pause()).
//
// Threading: the runtime's thread only (or whoever owns the runtime once its thread has ended).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace brenn::common::quic {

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

 private:
  struct ReadyOp;
  struct Entry;
  void hand_out(Key key);
  void note_load(Entry& entry);
  void pause();
  static std::uint64_t now_ns();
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
  std::uint64_t window_start_ns_ = 0;
  int busy_in_window_ = 0;  // registrations reported since window_start_ns_
  bool busy_ = false;
  bool pause_posted_ = false;
};

}  // namespace brenn::common::quic
