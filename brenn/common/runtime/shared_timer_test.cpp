// The timer many voice connections share: deadlines handed to their clients once due (never before), a
// client that throws leaves the others their turns, and the members that count.
#include "brenn/common/runtime/shared_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brenn/common/runtime/runtime.hpp"

namespace brenn::common::runtime {
namespace {

struct FakeClient : SharedTimer::Client {
  std::atomic<std::uint64_t> called_ns{0};
  std::atomic<int> calls{0};
  bool throws = false;
  void on_shared_expiry() override {
    called_ns = monotonic_ns();
    ++calls;
    if (throws) throw std::runtime_error("a handler broke");
  }
};

class SharedTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([r = runtime_] { r->run(); });
    std::promise<bool> attached;
    runtime_->post([&] { attached.set_value(runtime_->shared_timer().attach(runtime_->poller())); });
    ASSERT_TRUE(attached.get_future().get());
  }
  void TearDown() override {
    runtime_->stop();
    thread_.join();
  }
  SharedTimer& timer() { return runtime_->shared_timer(); }

  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>();
  std::thread thread_;
};

TEST_F(SharedTimerTest, DueDeadlinesReachEveryClientNeverEarlyEvenWhenOneThrows) {
  constexpr int kClients = SharedTimer::kShareFrom + 2;
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<std::shared_ptr<SharedTimer::Member>> members;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_shared<FakeClient>());
    members.push_back(timer().join(clients.back(), monotonic_ns()));
    ASSERT_NE(members.back(), nullptr);
  }
  ASSERT_TRUE(timer().active());
  clients[0]->throws = true;
  // Two groups of deadlines: each group is handed out when due, the later one not with the earlier one.
  const std::uint64_t start = monotonic_ns();
  std::vector<std::uint64_t> deadlines;
  for (int i = 0; i < kClients; ++i) {
    deadlines.push_back(start + (i % 2 == 0 ? 5'000'000 : 40'000'000));
    timer().set(*members[static_cast<std::size_t>(i)], deadlines.back(), start);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& c : clients) {
    while (c->calls.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (int i = 0; i < kClients; ++i) {
    const auto& c = *clients[static_cast<std::size_t>(i)];
    EXPECT_EQ(c.calls.load(), 1) << "client " << i;
    EXPECT_GE(c.called_ns.load(), deadlines[static_cast<std::size_t>(i)]) << "client " << i;
  }
}

TEST_F(SharedTimerTest, SharedFromEnoughMembersAndAQuietOneGoesBackToItsOwnTimer) {
  std::vector<std::shared_ptr<FakeClient>> clients;
  std::vector<std::shared_ptr<SharedTimer::Member>> members;
  for (int i = 0; i < SharedTimer::kShareFrom; ++i) {
    EXPECT_FALSE(timer().active()) << i << " members";
    clients.push_back(std::make_shared<FakeClient>());
    members.push_back(timer().join(clients.back(), monotonic_ns()));
  }
  EXPECT_TRUE(timer().active());
  timer().leave(*members.back());
  EXPECT_FALSE(timer().active());
  EXPECT_TRUE(members.back()->left.load());
  members.back() = timer().join(clients.back(), monotonic_ns());
  EXPECT_TRUE(timer().active());

  // One member whose voice stopped long ago: at the next firing it is handed its deadline and leaves. The
  // others' deadlines wait for their time (fewer than kShareFrom members now: those they set from then on
  // go to their own timers).
  const std::uint64_t now = monotonic_ns();
  timer().set(*members[0], now + 2'000'000, now - 2 * SharedTimer::kVoiceGapNs);
  for (std::size_t i = 1; i < members.size(); ++i) timer().set(*members[i], now + 300'000'000, now);
  auto wait_for = [](const FakeClient& c) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (c.calls.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for(*clients[0]);
  EXPECT_TRUE(members[0]->left.load());
  EXPECT_FALSE(members[1]->left.load());
  EXPECT_FALSE(timer().active());
  EXPECT_EQ(clients[1]->calls.load(), 0);
  wait_for(*clients.back());
  for (auto& c : clients) EXPECT_EQ(c->calls.load(), 1);
  EXPECT_GE(clients.back()->called_ns.load(), now + 300'000'000);
}

}  // namespace
}  // namespace brenn::common::runtime
