// The runtime's readiness registrations, with eventfds for sockets: each write makes one readiness report.
// Teardown is the point: a registration removed while its report waits in the same wake-up, a descriptor
// number reused by a new registration, targets that remove themselves, and the runtime's end. Then where
// the runtime's thread ends its rounds of handlers: before the next round, and before it rests.
#include "brenn/common/runtime/poller.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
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

void signal(int fd) {
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// Counts its reports (runtime thread) and runs `then` on each.
struct Counter : PollTarget {
  int reads = 0;
  int writes = 0;
  std::function<void()> then;
  void on_ready(std::uint32_t, bool writable) override {
    ++(writable ? writes : reads);
    if (then) then();
  }
};

// A counter of the target, read on the runtime's thread (which writes it).
int on_runtime(RuntimeOnThread& rt, const int& counter) {
  int value = 0;
  rt.on([&] { value = counter; });
  return value;
}

// Waits until the runtime has handled what is ready now: a post goes round after the reports already
// due (a few rounds, as a report may take a round of the queue to be handed out).
void settle(RuntimeOnThread& rt) {
  for (int i = 0; i < 3; ++i) rt.on([] {});
  std::this_thread::sleep_for(20ms);
  rt.on([] {});
}

TEST(Poller, EachReadinessIsReportedOnceToItsOwnTarget) {
  RuntimeOnThread rt;
  const int a = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), b = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto ta = std::make_shared<Counter>(), tb = std::make_shared<Counter>();
  rt.on([&] {
    EXPECT_NE(rt.runtime().poller().add(a, ta, 1), 0u);
    EXPECT_NE(rt.runtime().poller().add(b, tb, 2), 0u);
  });
  // Edge-triggered: never read, each write is still one report.
  for (int i = 0; i < 3; ++i) {
    signal(a);
    settle(rt);
  }
  signal(b);
  settle(rt);
  rt.on([&] {
    EXPECT_EQ(ta->reads, 3);
    EXPECT_EQ(tb->reads, 1);
    EXPECT_EQ(ta->writes + tb->writes, 0);
  });
  rt.end();
  ::close(a);
  ::close(b);
}

TEST(Poller, RemovedRegistrationsHearNothingMoreEvenWithReportsPendingOrTheirNumberReused) {
  RuntimeOnThread rt;
  Poller& poller = rt.runtime().poller();
  // Three descriptors ready in one wake-up; whichever target runs first removes the other two.
  std::vector<int> fds;
  std::vector<std::shared_ptr<Counter>> targets;
  std::vector<Poller::Key> keys(3);
  for (int i = 0; i < 3; ++i) {
    fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    targets.push_back(std::make_shared<Counter>());
  }
  for (int i = 0; i < 3; ++i) {
    targets[i]->then = [&, i] {
      for (int j = 0; j < 3; ++j) {
        if (j != i) poller.remove(keys[j]);
      }
    };
  }
  rt.on([&] {
    for (int i = 0; i < 3; ++i) keys[i] = poller.add(fds[i], targets[i], 0);
    // Ready before the runtime waits again: the three reports come in one wake-up.
    for (int fd : fds) signal(fd);
  });
  settle(rt);
  int heard = 0;
  for (auto& t : targets) heard += on_runtime(rt, t->reads);
  EXPECT_EQ(heard, 1);

  // The descriptor numbers come free and are taken by new registrations: the old targets hear nothing of them.
  rt.on([&] {
    for (int i = 0; i < 3; ++i) poller.remove(keys[i]);
  });
  for (int fd : fds) ::close(fd);
  auto fresh = std::make_shared<Counter>();
  const int reused = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  EXPECT_EQ(reused, fds[0]);
  rt.on([&] { EXPECT_NE(poller.add(reused, fresh, 0), 0u); });
  signal(reused);
  settle(rt);
  EXPECT_EQ(on_runtime(rt, fresh->reads), 1);
  int after = 0;
  for (auto& t : targets) after += on_runtime(rt, t->reads);
  EXPECT_EQ(after, 1);
  rt.end();
  ::close(reused);
}

TEST(Poller, TargetsThatRemoveThemselvesLeaveTheRuntimeRunning) {
  // Each registration is counted as pending work of the runtime's context: one miscounted removal would let
  // the context believe it has nothing left to do and end the runtime's loop.
  RuntimeOnThread rt;
  Poller& poller = rt.runtime().poller();
  for (int round = 0; round < 20; ++round) {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto target = std::make_shared<Counter>();
    Poller::Key key = 0;
    target->then = [&] { poller.remove(key); };
    rt.on([&] { key = poller.add(fd, target, 0); });
    const bool before_any_report = round % 2 == 0;
    if (before_any_report) rt.on([&] { poller.remove(key); });
    signal(fd);
    settle(rt);
    EXPECT_EQ(on_runtime(rt, target->reads), before_any_report ? 0 : 1) << round;
    // The target is let go at once, though the runtime goes on.
    rt.on([&] { EXPECT_EQ(target.use_count(), 1) << round; });
    ::close(fd);
  }
  EXPECT_FALSE(rt.runtime().stopped());
  std::promise<void> ran;
  ASSERT_TRUE(rt.runtime().post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Poller, WritabilityIsReportedOnceWhenAsked) {
  RuntimeOnThread rt;
  Poller& poller = rt.runtime().poller();
  int pair[2];
  ASSERT_EQ(::pipe2(pair, O_NONBLOCK | O_CLOEXEC), 0);
  auto target = std::make_shared<Counter>();
  Poller::Key key = 0;
  rt.on([&] { key = poller.add(pair[1], target, 0); });
  // Fill the pipe: the next report is the reader making room.
  const std::vector<char> block(65536, 'x');
  while (::write(pair[1], block.data(), block.size()) > 0) {
  }
  rt.on([&] { EXPECT_TRUE(poller.watch_writable(key)); });
  settle(rt);
  EXPECT_EQ(on_runtime(rt, target->writes), 0);
  std::vector<char> sink(1 << 20);
  while (::read(pair[0], sink.data(), sink.size()) > 0) {
  }
  settle(rt);
  EXPECT_EQ(on_runtime(rt, target->writes), 1);
  // Asked once, told once: room made later is not reported.
  (void)::write(pair[1], block.data(), 16);
  (void)::read(pair[0], sink.data(), sink.size());
  settle(rt);
  EXPECT_EQ(on_runtime(rt, target->writes), 1);
  EXPECT_EQ(on_runtime(rt, target->reads), 0);
  rt.end();
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Poller, TheRuntimesEndLetsGoOfTargetsStillRegistered) {
  // A target holds what owns the runtime (a connection holds its runtime): the end must break that cycle.
  struct Holder : Counter {
    std::shared_ptr<Runtime> runtime;
  };
  std::weak_ptr<Holder> watched;
  std::weak_ptr<Runtime> runtime_gone;
  int pair[2];
  ASSERT_EQ(::pipe2(pair, O_NONBLOCK | O_CLOEXEC), 0);
  const std::vector<char> block(65536, 'x');
  while (::write(pair[1], block.data(), block.size()) > 0) {
  }
  {
    RuntimeOnThread rt;
    auto holder = std::make_shared<Holder>();
    watched = holder;
    rt.on([&] {
      holder->runtime = rt.runtime().shared_from_this();
      runtime_gone = holder->runtime;
      Poller& poller = rt.runtime().poller();
      const Poller::Key key = poller.add(pair[1], holder, 0);
      EXPECT_NE(key, 0u);
      // The pipe is full: the wait for writability is still pending when the runtime ends.
      EXPECT_TRUE(poller.watch_writable(key));
    });
    holder.reset();
  }
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(runtime_gone.expired());
  ::close(pair[0]);
  ::close(pair[1]);
}

// Records, on the runtime's thread, when its round ends.
struct Mark : RoundEndTask {
  std::vector<std::string>* order = nullptr;
  void at_round_end() noexcept override { order->push_back("round end"); }
};

TEST(RuntimeRounds, ARoundEndsOnceItsHandlersHaveRunBeforeTheNextRoundAndBeforeARest) {
  RuntimeOnThread rt;
  asio::io_context& context = rt.runtime().context();
  std::vector<std::string> order;  // the runtime's thread
  auto mark = std::make_shared<Mark>();
  mark->order = &order;
  // Outside the runtime's thread nothing is put off.
  EXPECT_FALSE(defer_to_round_end(mark));
  // Two handlers of one round, the first putting work off (twice: it runs once) and queuing a third, which
  // makes the next round: the work runs between the two rounds.
  rt.on([&] {
    asio::post(context, [&] {
      EXPECT_TRUE(defer_to_round_end(mark));
      EXPECT_TRUE(defer_to_round_end(mark));
      asio::post(context, [&] { order.push_back("next round"); });
    });
    asio::post(context, [&] { order.push_back("same round"); });
  });
  settle(rt);
  rt.on([&] { EXPECT_EQ(order, (std::vector<std::string>{"same round", "round end", "next round"})); });

  // Under load the thread rests after a wake-up (busy connections: eight or more reported within one
  // window), the rest queued as a handler of the next round. Work put off by a handler ahead of the rest in
  // that round runs before the rest, not after it: a handler queued behind the rest comes later.
  Poller& poller = rt.runtime().poller();
  std::vector<int> fds;
  std::vector<std::shared_ptr<Counter>> targets;
  for (int i = 0; i < 10; ++i) {
    fds.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    targets.push_back(std::make_shared<Counter>());
  }
  rt.on([&] {
    order.clear();
    for (int i = 0; i < 10; ++i) EXPECT_NE(poller.add(fds[i], targets[i], 0), 0u);
  });
  for (int fd : fds) signal(fd);
  settle(rt);
  std::this_thread::sleep_for(30ms);  // the window of those reports has passed: the next report rests
  targets[0]->then = [&] { asio::post(context, [&] { order.push_back("behind the rest"); }); };
  rt.on([&] {
    // The report and a handler come in one round; the handler queues the one that puts work off ahead of
    // the rest the report queues.
    signal(fds[0]);
    asio::post(context, [&] { asio::post(context, [&] { defer_to_round_end(mark); }); });
  });
  settle(rt);
  rt.on([&] { EXPECT_EQ(order, (std::vector<std::string>{"round end", "behind the rest"})); });
  rt.end();
  for (int fd : fds) ::close(fd);
}
}  // namespace
}  // namespace brenn::common::runtime
