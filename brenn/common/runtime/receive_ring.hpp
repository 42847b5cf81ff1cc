// How the runtime's thread reads the packets of all its connections' sockets: one io_uring per runtime,
// with a multishot receive armed on each socket that puts every arriving packet into a buffer the ring
// provides. Each socket stays registered in the runtime's Poller, which wakes the thread when packets
// arrive; the wake-up's reports of all sockets then cost one io_uring_enter for all of them, instead of a
// read call per socket.
//
// The ring runs in deferred task-work mode: the kernel receives a socket's packets only when the runtime's
// thread enters the ring, so a packet neither interrupts the thread's sleep or rest nor costs anything
// before the thread gets to it. (The ring's own readiness, by its descriptor or an eventfd, is no way to
// wake the thread in this mode: the eventfd's signal for work queued from the network's interrupt context
// is deferred by an RCU grace period, tens of milliseconds, and the descriptor is not woken at all.)
//
// The ring is also the runtime thread's one wait (wait(), which the runtime's reactor calls in place of its
// epoll_wait once watch_reactor() took the reactor's epoll descriptor): a single io_uring_enter submits what
// is queued, sleeps until a packet or a report of the reactor comes (its epoll descriptor, watched by a
// multishot poll of the ring) and runs the deferred receives. The sockets then leave the reactor's epoll set
// (the ring reads them, and a packet's report would cost an epoll_wait of its own), and the reactor is asked
// only when its descriptor reported: a timer, another thread's call, a socket's writability.
//
// Where the kernel or its sandbox has no io_uring (an old kernel, seccomp, an emulator), create() fails
// and the connections read their sockets themselves (UdpSocket::receive).
//
// Threading: the runtime's thread only: the ring is set up for a single issuer, the thread that makes it.
#pragma once

#include <linux/io_uring.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "brenn/common/runtime/round_end.hpp"
#include "brenn/common/runtime/udp_sizes.hpp"

namespace brenn::common::runtime {

class Poller;

// What a socket's packets and readiness are handed to.
class RingReader {
 public:
  virtual ~RingReader() = default;
  // The packets that came since the last call, in order (valid during the call only), and the error the
  // socket reported after them (ECONNREFUSED...), 0 when none.
  virtual void on_ring_packets(std::span<const std::span<const std::uint8_t>> packets, int error) = 0;
};

class ReceiveRing final : public WaitSignals {
 public:
  // A registration: never reused, so a completion of one that is gone is never taken for another's.
  using Key = std::uint64_t;

  struct Options {
    // Buffers the kernel puts packets into (a power of two); once all are taken, a socket's receive stops
    // until the wake-up's packets are handed out and the buffers come back.
    std::uint32_t buffers = 256;
    // Bytes per buffer: the ring's header for the packet, and the largest UDP payload a connection takes
    // (a larger packet is dropped as truncated). Buffers as large as any UDP payload would let forged
    // packets make every one of them resident, 16 MiB for good.
    std::size_t buffer_size = sizeof(io_uring_recvmsg_out) + kMaxReceivePayload;
    // Submission slots (a power of two): receives armed and cancels, a few per wake-up. A full queue is
    // submitted to make room.
    std::uint32_t submission_slots = 64;
  };

  // Sets the ring up; its rounds run on `context`. nullptr with errno set when the kernel refuses (ENOSYS,
  // EPERM, EINVAL for a flag it does not know, ENOMEM).
  static std::shared_ptr<ReceiveRing> create(asio::io_context& context, Options options);
  ~ReceiveRing();
  ReceiveRing(const ReceiveRing&) = delete;
  ReceiveRing& operator=(const ReceiveRing&) = delete;

  // Receives fd's packets from now on, handed to `reader` (kept until remove()) in the rounds wake()
  // asks for. 0 with errno on failure.
  Key add(int fd, std::shared_ptr<RingReader> reader);
  // Packets arrived (a socket reported readiness): a round of the ring runs now, unless the kernel holds
  // nothing for it (an earlier report of the same wake-up took them).
  void wake();
  // Stops receiving: the socket's requests are cancelled before the call returns (they hold the socket
  // open), packets still pending for it are dropped, and the reader hears nothing more.
  void remove(Key key);
  // Drops every registration and the ring itself (the runtime's end). Safe on any thread once the
  // runtime's has ended: closing the ring cancels what it holds.
  void close();

  // Becomes the runtime thread's wait: the reactor's epoll descriptor is watched by the ring from now on,
  // and the sockets added later are taken out of `poller`'s reads. False (errno set) when the kernel
  // refuses the watch: the reactor waits itself, and the sockets report their packets through it (wake()).
  bool watch_reactor(int epoll_fd, Poller& poller);
  // Whether the ring is the runtime thread's wait (watch_reactor() took, and the ring is open).
  bool waits() const { return ring_fd_ >= 0 && reactor_fd_ >= 0; }
  // The runtime thread's wait, in place of the reactor's: usec < 0 until something comes, 0 not at all (what
  // is there is taken), else at most as long. Hands the packets out; returns whether the reactor's
  // descriptor reported (its epoll set holds reports to take).
  bool wait(long usec);

  // An eventfd's signal queued to go with the next enter: that of the wait, which follows the round's end
  // at once (round_end.hpp). False when the ring is not the thread's wait or has no slot.
  bool signal_with_wait(int eventfd, std::shared_ptr<const void> owner) override;

  // Packets too large for a buffer: dropped, never parsed.
  std::uint64_t truncated() const { return truncated_; }

 private:
  explicit ReceiveRing(asio::io_context& context) : context_(context) {}

  struct Registration {
    std::shared_ptr<RingReader> reader;
    int fd = -1;
    bool armed = false;   // the multishot receive is in the kernel (or queued for it)
    bool rearm = false;   // it ended: armed again once the round's buffers are back
    bool unarmed = false;  // no submission slot was to be had for it: in unarmed_
    bool listed = false;  // in this round's list of readers with news
    int error = 0;
    std::vector<std::span<const std::uint8_t>> packets;
    std::vector<std::uint16_t> buffers;
  };
  // user_data of the cancels and of the reactor's watch (a receive's is its key).
  static constexpr std::uint64_t kCancelData = ~0ull;
  static constexpr std::uint64_t kReactorData = ~0ull - 1;
  static constexpr std::uint64_t kSignalData = ~0ull - 2;

  // Enters the ring and hands out what came, again while re-armed receives or more sockets' deferred
  // receives may bring more, up to a budget; the rest in a round of its own, posted (post_run).
  void run();
  void post_run();
  // Enters the ring: submits what is queued, runs the kernel's deferred receives (GETEVENTS). False on
  // an error other than an interruption.
  bool enter(bool get_events);
  // Enters the ring and sleeps there until a completion comes (usec < 0), or at most usec; with `gather`
  // above 1, until that many came or, once gather_usec passed, one.
  bool enter_waiting(long usec, unsigned gather, long gather_usec);
  // An enter's error (errno): logged unless it is one the next round clears; false.
  static bool enter_failed();
  void entered();
  // How many packets the next wait gathers (1: it returns with the first), and for how long at most.
  unsigned gathering(long& gather_usec);
  void count_packets(std::size_t count);
  void note_gathered(std::uint64_t packets);
  void arm_reactor_watch();
  bool submit();
  // Whether the kernel holds deferred work for the ring, or completions wait in it.
  bool work_waits() const;
  // Takes the completions off the ring into their registrations; returns how many registrations have
  // news.
  std::size_t reap();
  // Hands each registration's news to its reader, gives the buffers back and re-arms ended receives.
  void hand_out();
  void list(Key key, Registration& r);
  // Queues a buffer for the kernel again; publish_buffers() hands the queued ones over.
  void give_back(std::uint16_t buffer);
  void publish_buffers();
  io_uring_sqe* next_sqe();
  // Queues the registration's receive; without a free slot (the kernel refused to take the queued ones),
  // it waits in unarmed_ for the next round, which arm_unarmed() runs.
  void arm(Key key, Registration& r);
  void arm_unarmed();
  void queue_cancel(std::uint64_t user_data);

  asio::io_context& context_;
  int ring_fd_ = -1;
  Options options_;
  std::weak_ptr<ReceiveRing> self_;

  // The mapped rings.
  void* sq_map_ = nullptr;
  std::size_t sq_map_size_ = 0;
  void* cq_map_ = nullptr;
  std::size_t cq_map_size_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_size_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* sq_flags_ = nullptr;
  unsigned sq_entries_ = 0;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  unsigned* cq_flags_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  unsigned sq_local_tail_ = 0;
  unsigned to_submit_ = 0;

  // The provided buffers: the ring of their descriptors, and the memory (untouched pages stay virtual).
  io_uring_buf_ring* buf_ring_ = nullptr;
  std::size_t buf_ring_size_ = 0;
  std::uint8_t* buffers_ = nullptr;
  std::size_t buffers_size_ = 0;
  std::uint16_t buf_tail_ = 0;

  msghdr header_{};  // what each receive asks for: the payload alone, no address, no control data
  std::unordered_map<Key, Registration> registrations_;
  Key next_key_ = 1;
  std::vector<Key> listed_;  // readers with news this round, in the order their first news came
  std::vector<Key> unarmed_;  // registrations whose receive found no submission slot
  bool running_ = false;     // inside run(): removals wait for its next enter
  bool run_posted_ = false;  // a round waits in the runtime's queue
  // The reactor's epoll descriptor, once the ring is the thread's wait; its watch armed; its report came.
  // The eventfds whose signals wait in the submission ring, held open by their owners until it is taken.
  std::vector<std::pair<int, std::shared_ptr<const void>>> signals_;
  int reactor_fd_ = -1;
  bool reactor_armed_ = false;
  bool reactor_reported_ = false;
  Poller* poller_ = nullptr;
  // Gathering (see gathering()): the packets of the last windows of the pace, whether the last gathering
  // wait found none, and the trials of whether gathering pays.
  bool gathered_nothing_ = false;
  std::uint64_t window_start_ns_ = 0;
  std::uint64_t window_packets_ = 0;
  std::uint64_t last_window_packets_ = 0;
  std::uint64_t packets_ = 0;  // received so far
  int trial_waits_ = 0;
  std::uint64_t trial_packets_ = 0;
  std::uint64_t backoff_ns_ = 0;
  std::uint64_t gather_resumes_ns_ = 0;  // no gathering before this time
  std::uint64_t truncated_ = 0;
};

}  // namespace brenn::common::runtime
