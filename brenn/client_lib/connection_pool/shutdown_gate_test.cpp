// The gate a pool's shutdown waits at: every holder hears when the shutdown begins (also one that comes
// later), and the shutdown goes on once the last hold is let go, or at its deadline. Holders let go on
// other threads, as the pool's thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"

namespace brenn::client {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(ShutdownGate, WaitsForEveryHoldUntilItsDeadline) {
  struct Case {
    const char* name;
    bool let_go;        // the holders let go when they hear of the shutdown
    bool ends_by_limit;  // so the wait ends at its deadline
  };
  for (const Case& c : {Case{"holders let go", true, false}, Case{"a holder stays", false, true}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<ShutdownGate>();
    std::atomic<int> told{0};
    ShutdownGate::Hold first;
    ShutdownGate::Hold second;
    std::thread releaser;
    auto tell = [&](ShutdownGate::Hold* hold) {
      return [&, hold] {
        ++told;
        if (c.let_go) releaser = std::thread([hold] { hold->reset(); });
      };
    };
    first = gate->hold(nullptr);  // a holder that needs no word: it lets go on its own
    second = gate->hold(tell(&second));
    EXPECT_FALSE(gate->closing());
    std::thread first_done([&] {
      std::this_thread::sleep_for(milliseconds(20));
      first.reset();
    });
    const auto deadline = Clock::now() + milliseconds(c.ends_by_limit ? 100 : 10000);
    gate->close_and_wait(deadline);
    EXPECT_TRUE(gate->closing());
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(Clock::now() >= deadline, c.ends_by_limit);
    first_done.join();
    if (releaser.joinable()) releaser.join();

    // A holder that comes after the shutdown began hears of it at once, on its own thread.
    bool heard = false;
    auto late = gate->hold([&] { heard = true; });
    EXPECT_TRUE(heard);
    late.reset();
    second.reset();
    gate->close_and_wait(Clock::now() + milliseconds(10000));  // a second shutdown returns at once
  }
}

TEST(ShutdownGate, AHoldMayOutliveItsGate) {
  auto gate = std::make_shared<ShutdownGate>();
  auto hold = gate->hold(nullptr);
  gate.reset();
  hold.reset();  // nothing left to tell
}

}  // namespace
}  // namespace brenn::client
