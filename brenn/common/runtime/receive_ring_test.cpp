// The ring that reads every socket of a runtime: packets reach their reader in order however they
// interleave, buffers that run out come back, a socket removed with packets pending hears nothing more
// and is closed for good, a refused port is reported and leaves the socket receiving, forged large packets
// make little resident, the runtime's thread waits in the ring for everything it serves (gathering many
// packets a wait under a steady pace, again after a wait that gathered nothing), and where the
// kernel refuses io_uring the runtime reads its sockets itself.
#include "brenn/common/runtime/receive_ring.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenn/common/runtime/round_end.hpp"
#include "brenn/common/runtime/runtime.hpp"
#include "brenn/common/runtime/runtime_on_thread.hpp"

namespace brenn::common::runtime {
namespace {

using namespace std::chrono_literals;

// A loopback UDP socket of the test's, bound to a port of the system's choice.
struct Udp {
  Udp() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    }
  }
  ~Udp() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send_to(const Udp& to, const std::string& text) const {
    ASSERT_EQ(
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address),
        static_cast<ssize_t>(text.size()));
  }
  int fd = -1;
  sockaddr_in address{};
};

// What one socket's reader heard, and what it does on hearing it.
struct Heard : RingReader {
  void on_ring_packets(std::span<const std::span<const std::uint8_t>> packets, int error) override {
    for (auto p : packets) {
      if (p.size() <= keep_up_to) texts.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    }
    if (error != 0) errors.push_back(error);
    ++calls;
    if (then) then();
  }
  std::vector<std::string> texts;
  std::vector<int> errors;
  int calls = 0;
  std::function<void()> then;
  std::size_t keep_up_to = SIZE_MAX;  // larger packets are heard, not kept
};

// A ring on this thread (its single issuer), with the Poller whose readiness reports of the sockets ask
// it for its rounds, as the runtime's connections do.
struct Ring : PollTarget {
  explicit Ring(ReceiveRing::Options options = {}) : poller(context) { ring = ReceiveRing::create(context, options); }
  ~Ring() override {
    poller.clear();
    if (ring) ring->close();
  }
  ReceiveRing::Key add(int fd, std::shared_ptr<RingReader> reader) {
    watched.push_back(poller.add(fd, std::shared_ptr<PollTarget>(std::shared_ptr<void>(), this), 0));
    return ring->add(fd, std::move(reader));
  }
  void on_ready(std::uint32_t, bool) override { ring->wake(); }
  bool run_until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; !done() && std::chrono::steady_clock::now() < end;) {
      context.run_for(5ms);
      context.restart();
    }
    return done();
  }
  // Runs the loop a while, for what is still to come (or should not).
  void settle() {
    context.run_for(50ms);
    context.restart();
  }
  asio::io_context context{1};
  Poller poller;
  std::vector<Poller::Key> watched;
  std::shared_ptr<ReceiveRing> ring;
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Skips where the kernel or its sandbox has no io_uring: the runtime reads socket by socket there.
#define REQUIRE_RING(r) \
  if (!(r).ring) GTEST_SKIP() << "no io_uring here: " << std::strerror(errno)

TEST(ReceiveRing, PacketsOfInterleavedSocketsReachTheirReadersInOrderEvenWhenBuffersRunOut) {
  // Few buffers: the senders' packets wait in the sockets while the first ones are handed out, and each
  // socket's receive ends for want of a buffer (ENOBUFS) several times over.
  for (std::uint32_t buffers : {256u, 4u}) {
    SCOPED_TRACE(buffers);
    Ring r({.buffers = buffers});
    REQUIRE_RING(r);
    Udp sender;
    std::vector<std::unique_ptr<Udp>> sockets;
    std::vector<std::shared_ptr<Heard>> readers;
    for (int s = 0; s < 3; ++s) {
      sockets.push_back(std::make_unique<Udp>());
      readers.push_back(std::make_shared<Heard>());
      ASSERT_NE(r.add(sockets.back()->fd, readers.back()), 0u);
    }
    for (int i = 0; i < 60; ++i) {
      for (int s = 0; s < 3; ++s) sender.send_to(*sockets[s], std::to_string(s) + "-" + std::to_string(i));
    }
    ASSERT_TRUE(r.run_until([&] { return readers[2]->texts.size() == 60 && readers[0]->texts.size() == 60; }));
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(readers[s]->texts, numbered(std::to_string(s) + "-", 60));
      EXPECT_TRUE(readers[s]->errors.empty());
    }
    // More after the queue ran dry.
    sender.send_to(*sockets[0], "late");
    ASSERT_TRUE(r.run_until([&] { return readers[0]->texts.size() == 61; }));
    EXPECT_EQ(readers[0]->texts.back(), "late");
  }
}

TEST(ReceiveRing, ASocketRemovedWithPacketsPendingHearsNothingMoreAndItsBuffersAndPortAreFreed) {
  // Buffers for the first packets with some to spare: the removed socket's receive is still armed.
  Ring r({.buffers = 8});
  REQUIRE_RING(r);
  Udp sender;
  Udp sockets[2];
  std::shared_ptr<Heard> readers[2] = {std::make_shared<Heard>(), std::make_shared<Heard>()};
  ReceiveRing::Key keys[2];
  for (int i = 0; i < 2; ++i) ASSERT_NE(keys[i] = r.add(sockets[i].fd, readers[i]), 0u);
  // Both sockets' packets come in the same wake-up; the reader that hears first closes the other socket
  // (as a connection failing in its turn closes another's) before that one's packets are handed out.
  int removed = -1;
  for (int i = 0; i < 2; ++i) {
    readers[i]->then = [&, other = 1 - i] {
      if (removed >= 0) return;
      removed = other;
      r.ring->remove(keys[other]);
      r.poller.remove(r.watched[other]);
      sockets[other].close();
    };
  }
  for (int n = 0; n < 2; ++n) {
    for (auto& s : sockets) sender.send_to(s, "first" + std::to_string(n));
  }
  ASSERT_TRUE(r.run_until([&] { return removed >= 0; }));
  r.settle();
  const int kept = 1 - removed;
  EXPECT_EQ(readers[kept]->texts, numbered("first", 2));
  EXPECT_TRUE(readers[removed]->texts.empty());
  // The removed socket's buffers came back: many more packets than buffers still reach the other one.
  for (int n = 0; n < 40; ++n) sender.send_to(sockets[kept], "more" + std::to_string(n));
  ASSERT_TRUE(r.run_until([&] { return readers[kept]->texts.size() == 42; }));
  EXPECT_EQ(std::vector<std::string>(readers[kept]->texts.begin() + 2, readers[kept]->texts.end()),
            numbered("more", 40));
  EXPECT_TRUE(readers[removed]->texts.empty());
  // No request of the ring holds the closed sockets: their ports are free again, for the one removed in a
  // round of the ring as for one removed between rounds.
  r.ring->remove(keys[kept]);
  r.poller.remove(r.watched[kept]);
  sockets[kept].close();
  for (const int closed : {removed, kept}) {
    const int again = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&sockets[closed].address), sizeof(sockaddr_in)), 0)
        << std::strerror(errno);
    ::close(again);
  }
}

TEST(ReceiveRing, ARefusedPortIsReportedAndTheSocketGoesOnReceiving) {
  Ring r;
  REQUIRE_RING(r);
  auto server = std::make_unique<Udp>();
  const sockaddr_in server_address = server->address;
  Udp client;
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&server_address), sizeof server_address), 0);
  auto heard = std::make_shared<Heard>();
  ASSERT_NE(r.add(client.fd, heard), 0u);
  server.reset();  // nothing listens there now
  ASSERT_EQ(::send(client.fd, "hello?", 6, 0), 6);
  ASSERT_TRUE(r.run_until([&] { return !heard->errors.empty(); }));
  EXPECT_EQ(heard->errors, std::vector<int>{ECONNREFUSED});
  // The server is back on its port: what it sends is received.
  Udp back;
  back.close();
  back.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(back.fd, reinterpret_cast<const sockaddr*>(&server_address), sizeof server_address), 0);
  back.send_to(client, "welcome");
  ASSERT_TRUE(r.run_until([&] { return !heard->texts.empty(); }));
  EXPECT_EQ(heard->texts, std::vector<std::string>{"welcome"});
}

TEST(ReceiveRing, APacketTooLargeForItsBufferIsDroppedAndCounted) {
  Ring r({.buffers = 8, .buffer_size = sizeof(io_uring_recvmsg_out) + 100});
  REQUIRE_RING(r);
  Udp sender, socket;
  auto heard = std::make_shared<Heard>();
  ASSERT_NE(r.add(socket.fd, heard), 0u);
  sender.send_to(socket, std::string(101, 'x'));
  sender.send_to(socket, std::string(100, 'y'));
  ASSERT_TRUE(r.run_until([&] { return !heard->texts.empty(); }));
  EXPECT_EQ(heard->texts, std::vector<std::string>{std::string(100, 'y')});
  EXPECT_EQ(r.ring->truncated(), 1u);
}

// Resident bytes of this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) resident = 0;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(ReceiveRing, ForgedLargePacketsLeaveNoMoreResidentThanPacketsAConnectionTakes) {
  // Anyone who can send to the socket (a forged source address is enough) writes what the buffers take: of
  // 64 KiB each, 3,000 packets of 65,000 bytes made all 256 of them resident, 16 MiB for the pool's life.
  // Sized to the largest packet a connection takes, the ring drops those as truncated and holds little.
  Ring r;
  REQUIRE_RING(r);
  Udp sender, socket;
  auto heard = std::make_shared<Heard>();
  heard->keep_up_to = 100;  // what the reader keeps must not count
  ASSERT_NE(r.add(socket.fd, heard), 0u);
  const std::size_t before = resident_bytes();
  const std::string forged(65000, 'f');
  for (int i = 0; i < 3000; ++i) {
    sender.send_to(socket, forged);
    if (i % 3 == 2) {  // the socket's buffer holds only a few
      r.context.run_for(1ms);
      r.context.restart();
    }
  }
  sender.send_to(socket, "real");
  ASSERT_TRUE(r.run_until([&] { return !heard->texts.empty(); }));
  EXPECT_EQ(heard->texts, std::vector<std::string>{"real"});
  EXPECT_GT(r.ring->truncated(), 0u);
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, std::size_t{4} << 20) << grown;
}

TEST(ReceiveRing, ManySocketsShareOneSubmissionSlotAndAReceiveTheKernelWouldNotTakeIsArmedLater) {
  // One slot for many sockets whose receives end together (two buffers for all of them): each re-arm in a
  // round finds the slot taken and submits the queue to make room. Then the same with a kernel that takes
  // no plain submission (as when it runs out of memory): a receive that finds no slot waits for a later
  // round. Left unarmed, its socket would hear nothing more, its readiness finding nothing for the ring.
  for (const bool refusing : {false, true}) {
    // On a thread of its own, the ring's single issuer: the filter below stays with the thread.
    std::thread([refusing] {
      SCOPED_TRACE(refusing ? "submissions refused" : "plain");
      constexpr int kSockets = 8;
      constexpr int kPackets = 6;
      Ring r({.buffers = 2, .submission_slots = 1});
      REQUIRE_RING(r);
      Udp sender;
      std::vector<std::unique_ptr<Udp>> sockets;
      std::vector<std::shared_ptr<Heard>> readers;
      for (int s = 0; s < kSockets; ++s) {
        sockets.push_back(std::make_unique<Udp>());
        readers.push_back(std::make_shared<Heard>());
        ASSERT_NE(r.add(sockets.back()->fd, readers.back()), 0u);
      }
      if (refusing) {
        // io_uring_enter without IORING_ENTER_GETEVENTS (flags, the fourth argument, zero) fails with
        // EAGAIN: a full queue is only ever taken by the rounds' own enters.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 3 * sizeof(std::uint64_t)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
          GTEST_SKIP() << "no seccomp filter here: " << std::strerror(errno);
        }
      }
      for (int i = 0; i < kPackets; ++i) {
        for (int s = 0; s < kSockets; ++s) sender.send_to(*sockets[s], std::to_string(s) + "-" + std::to_string(i));
      }
      const auto all_heard = [&](std::size_t n) {
        for (const auto& reader : readers) {
          if (reader->texts.size() < n) return false;
        }
        return true;
      };
      r.run_until([&] { return all_heard(kPackets); });
      // One more packet each, after the queues ran dry: a socket left unarmed would miss it too.
      for (int s = 0; s < kSockets; ++s)
        sender.send_to(*sockets[s], std::to_string(s) + "-" + std::to_string(kPackets));
      r.run_until([&] { return all_heard(kPackets + 1); });
      for (int s = 0; s < kSockets; ++s) {
        EXPECT_EQ(readers[s]->texts, numbered(std::to_string(s) + "-", kPackets + 1)) << "socket " << s;
      }
    }).join();
  }
}

// A socket (and a timer) as a connection of the runtime watches them: registered with the poller, the
// socket read by the ring. Counted from the runtime's thread, read from the test's.
struct Watched : PollTarget, RingReader {
  void on_ready(std::uint32_t tag, bool writable) override {
    (writable ? writable_reports : tag == 0 ? read_reports : timer_reports).fetch_add(1);
  }
  void on_ring_packets(std::span<const std::span<const std::uint8_t>> packets, int) override {
    packets_heard.fetch_add(static_cast<int>(packets.size()));
    hand_outs.fetch_add(1);
    if (then) then();
  }
  std::atomic<int> read_reports{0}, timer_reports{0}, writable_reports{0}, packets_heard{0}, hand_outs{0};
  std::function<void()> then;
};

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(RingWait, TheRuntimeThreadWaitsInItsRingForPacketsTimersWritabilityAndOtherThreadsCalls) {
  RuntimeOnThread rt;
  Udp socket, sender;
  const auto watched = std::make_shared<Watched>();
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  ASSERT_GE(timer, 0);
  bool has_ring = false, waits = false;
  Poller::Key socket_key = 0;
  ReceiveRing::Key ring_key = 0;
  rt.on([&] {
    ReceiveRing* ring = rt.runtime().receive_ring();
    has_ring = ring != nullptr;
    if (!has_ring) return;
    waits = ring->waits();
    socket_key = rt.runtime().poller().add(socket.fd, watched, 0);
    rt.runtime().poller().add(timer, watched, 1);
    ring_key = ring->add(socket.fd, watched);
  });
  if (!has_ring) {
    ::close(timer);
    GTEST_SKIP() << "no io_uring here";
  }
  ASSERT_TRUE(waits);
  // Packets come through the ring alone: the socket's readability is not reported as well.
  for (int i = 0; i < 3; ++i) {
    sender.send_to(socket, "p" + std::to_string(i));
    EXPECT_TRUE(eventually([&] { return watched->packets_heard == i + 1; })) << i;
  }
  // The reactor's reports wake the thread from its ring: a timer's expiry, and another thread's call.
  itimerspec soon{};
  soon.it_value.tv_nsec = 1'000'000;
  ASSERT_EQ(::timerfd_settime(timer, 0, &soon, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return watched->timer_reports == 1; }));
  std::atomic<bool> called{false};
  std::this_thread::sleep_for(20ms);  // the thread asleep again
  ASSERT_TRUE(rt.runtime().post([&] { called = true; }));
  EXPECT_TRUE(eventually([&] { return called.load(); }));
  // Writability is still reported when asked.
  rt.on([&] { rt.runtime().poller().watch_writable(socket_key); });
  EXPECT_TRUE(eventually([&] { return watched->writable_reports == 1; }));
  sender.send_to(socket, "last");
  EXPECT_TRUE(eventually([&] { return watched->packets_heard == 4; }));
  EXPECT_EQ(watched->read_reports, 0);
  rt.on([&] { rt.runtime().receive_ring()->remove(ring_key); });
  ::close(timer);
}

// Adds the socket to the ring of the runtime, where the ring is its thread's wait: the registration's key,
// or 0 (no such ring here).
ReceiveRing::Key add_to_waiting_ring(RuntimeOnThread& rt, int fd, const std::shared_ptr<Watched>& watched) {
  ReceiveRing::Key key = 0;
  rt.on([&] {
    ReceiveRing* ring = rt.runtime().receive_ring();
    if (ring != nullptr && ring->waits()) key = ring->add(fd, watched);
  });
  return key;
}

// Ends the round by signalling an eventfd, as a room's hand-over to an asyncio loop does.
struct SignalAtRoundEnd : RoundEndTask {
  void at_round_end() noexcept override { signal_eventfd(fd); }
  int fd = -1;
};

TEST(RingWait, ASignalMadeAtTheRoundsEndGoesWithTheWaitAndWakesItsConsumer) {
  RuntimeOnThread rt;
  Udp socket, sender;
  const auto watched = std::make_shared<Watched>();
  const auto task = std::make_shared<SignalAtRoundEnd>();
  task->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(task->fd, 0);
  watched->then = [task] { defer_to_round_end(task); };
  const ReceiveRing::Key ring_key = add_to_waiting_ring(rt, socket.fd, watched);
  const bool has_ring = ring_key != 0;
  if (has_ring) {
    // Each packet's round ends with the signal, and the thread then sleeps in its ring: the signal must not
    // wait for its next wake-up.
    for (int i = 0; i < 20; ++i) {
      sender.send_to(socket, "p");
      pollfd p{task->fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "packet " << i;
      std::uint64_t count = 0;
      ASSERT_EQ(::read(task->fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
      EXPECT_EQ(count, 1u);
    }
    rt.on([&] { rt.runtime().receive_ring()->remove(ring_key); });
  }
  ::close(task->fd);
  if (!has_ring) GTEST_SKIP() << "no io_uring here";
}

TEST(RingWait, APacketAfterABurstIsHandedOutWhenTheGatheringWaitsTimeIsUpThoughNoMoreCome) {
  // A burst brings the thread to the pace where its wait asks the ring for many completions, with a time
  // limit (the enter's extended argument): a last packet alone must come out when the time is up, not when
  // enough others have come (here, none: the runtime has no timer either that would wake it).
  RuntimeOnThread rt;
  Udp socket, sender;
  const auto watched = std::make_shared<Watched>();
  const ReceiveRing::Key ring_key = add_to_waiting_ring(rt, socket.fd, watched);
  const bool has_ring = ring_key != 0;
  if (!has_ring) GTEST_SKIP() << "no io_uring here";
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    sender.send_to(socket, "b");
    if (i % 20 == 19) std::this_thread::sleep_for(1ms);  // spread over some 10 ms, within the pace's window
  }
  ASSERT_TRUE(eventually([&] { return watched->packets_heard == kBurst; }));
  for (int last = 1; last <= 3; ++last) {
    std::this_thread::sleep_for(3ms);
    const auto sent = std::chrono::steady_clock::now();
    sender.send_to(socket, "last");
    ASSERT_TRUE(eventually([&] { return watched->packets_heard == kBurst + last; })) << last;
    // At most 2 ms of gathering; a loaded machine's scheduling on top.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << last;
  }
  rt.on([&] { rt.runtime().receive_ring()->remove(ring_key); });
}

// The load (the last minute's, per processor this process may use) and the runtime thread's wait for a
// processor up to which the count of hand-outs under a steady pace tells a thread that stopped gathering
// apart: at a load of 2 per processor (8-10 ms of waiting), 1,885 to 1,982 hand-outs for 2,000 packets
// with the gathering off, 233 to 248 with it. Beyond them the thread wakes late for many packets anyway.
constexpr double kGatheringCountLoad = 2.5;
constexpr double kGatheringCountWaitMs = 100;

double load_per_processor() {
  double load = 0;
  cpu_set_t set;
  if (::getloadavg(&load, 1) != 1 || ::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return load / CPU_COUNT(&set);
}

// How long the thread has waited for a processor while runnable, in seconds (the scheduler's count).
double run_queue_wait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double running = 0, waiting = 0;
  in >> running >> waiting;
  return waiting / 1e9;
}

TEST(RingWait, AThreadThatGatheredNothingAfterABurstGathersAgainUnderASteadyPace) {
  // A burst, then a quiet in which a gathering wait finds nothing and the next returns with the first
  // packet; then packets at a steady four a millisecond, the pace of twenty rooms' voice and its
  // acknowledgements: the thread gathers again, some eight packets a hand-out (a 2 ms wait), where a
  // thread that stopped gathering for good after the empty wait hands each packet out as it comes.
  RuntimeOnThread rt;
  Udp socket, sender;
  const auto watched = std::make_shared<Watched>();
  const ReceiveRing::Key ring_key = add_to_waiting_ring(rt, socket.fd, watched);
  if (ring_key == 0) GTEST_SKIP() << "no io_uring here";
  pid_t tid = 0;
  rt.on([&] { tid = ::gettid(); });
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    sender.send_to(socket, "b");
    if (i % 20 == 19) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(eventually([&] { return watched->packets_heard == kBurst; }));
  std::this_thread::sleep_for(10ms);  // the gathering wait's 2 ms run out with nothing
  const int hand_outs = watched->hand_outs;
  const double waited = run_queue_wait(tid);
  constexpr int kPaced = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPaced; ++i) {
    std::this_thread::sleep_until(start + i * 250us);
    sender.send_to(socket, "p");
  }
  ASSERT_TRUE(eventually([&] { return watched->packets_heard == kBurst + kPaced; }));
  const int paced_hand_outs = watched->hand_outs - hand_outs;
  rt.on([&] { rt.runtime().receive_ring()->remove(ring_key); });
  // Each hand-out of a thread that does not gather follows a packet at once, unless the thread waited for
  // a processor meanwhile: a load average lags work just begun, and the thread's own wait says it too.
  const double load = load_per_processor();
  const double wait_ms = 1000 * (run_queue_wait(tid) - waited);
  if (load > kGatheringCountLoad || wait_ms > kGatheringCountWaitMs) {
    GTEST_SKIP() << "a load of " << load << " per processor and " << wait_ms << " ms of waiting for a processor, "
                 << "more than the " << kGatheringCountLoad << " and " << kGatheringCountWaitMs
                 << " ms the count is made for (" << paced_hand_outs << " hand-outs for " << kPaced << " packets)";
  }
  EXPECT_LE(paced_hand_outs, kPaced / 4);
}

// Whether a runtime run on the calling thread sets a ring up for its connections.
bool runtime_has_ring(Runtime::Options options) {
  auto runtime = std::make_shared<Runtime>(options);
  bool ring = false;
  runtime->post([&] {
    ring = runtime->receive_ring() != nullptr;
    runtime->stop();
  });
  runtime->run();
  return ring;
}

TEST(ReceiveRing, ARuntimeWhoseThreadMayNotSetUpAnIoUringReadsItsSocketsItself) {
  Ring here;
  if (!here.ring) {
    // A kernel (or an emulator) without io_uring: the runtime reads its sockets itself.
    std::thread([&] { EXPECT_FALSE(runtime_has_ring({})); }).join();
    return;
  }
  // A sandbox that refuses io_uring (Docker's default seccomp profile does): the filter of the runtime's
  // thread alone, which sets the ring up.
  bool refused = false;
  bool fell_back = false;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return;
    }
    refused = ::syscall(__NR_io_uring_setup, 1, nullptr) == -1 && errno == EPERM;
    fell_back = !runtime_has_ring({});
  }).join();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(fell_back);
  // Asked to, a runtime reads socket by socket as well; by default it has the ring where the kernel does.
  Runtime::Options off;
  off.receive_ring = false;
  std::thread([&] { EXPECT_FALSE(runtime_has_ring(off)); }).join();
  std::thread([&] { EXPECT_TRUE(runtime_has_ring({})); }).join();
}

}  // namespace
}  // namespace brenn::common::runtime
