// The gate a pool's shutdown waits at: every holder hears when the shutdown begins (also one that comes
// later), and the shutdown hears once the last hold is let go. Holders let go on other threads, as the pool's
// thread does. Then the pool's own ending: begun without waiting, finished on the pool's thread when its rooms
// let go or at the drain's limit; and the turns of its connection attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"

namespace brenn::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(ShutdownGate, TellsEveryHolderAndHearsOfTheLastOne) {
  struct Case {
    const char* name;
    bool let_go;  // the holders let go when they hear of the shutdown
  };
  for (const Case& c : {Case{"holders let go", true}, Case{"a holder stays", false}}) {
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
      std::this_thread::sleep_for(milliseconds(300));
      first.reset();
    });
    std::promise<void> empty;
    auto heard_empty = empty.get_future();
    const auto start = Clock::now();
    gate->close([&empty] { empty.set_value(); });
    EXPECT_LT(Clock::now() - start, milliseconds(150));  // the call does not wait for its holders
    EXPECT_TRUE(gate->closing());
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(heard_empty.wait_for(milliseconds(c.let_go ? 10000 : 200)) == std::future_status::ready, c.let_go);
    first_done.join();
    if (releaser.joinable()) releaser.join();

    // A holder that comes after the shutdown began hears of it at once, on its own thread.
    bool heard = false;
    auto late = gate->hold([&] { heard = true; });
    EXPECT_TRUE(heard);
    late.reset();
    second.reset();  // the last one: the shutdown that was still waiting hears of it now
    EXPECT_EQ(heard_empty.wait_for(milliseconds(0)), std::future_status::ready);
    bool again = false;
    gate->close([&again] { again = true; });  // a second shutdown counts for nothing
    EXPECT_FALSE(again);
  }
}

TEST(ShutdownGate, AHoldMayOutliveItsGate) {
  auto gate = std::make_shared<ShutdownGate>();
  auto hold = gate->hold(nullptr);
  bool empty = false;
  gate->close([&empty] { empty = true; });
  gate.reset();
  EXPECT_FALSE(empty);
  hold.reset();  // the shutdown hears of it although nobody else holds the gate any more
  EXPECT_TRUE(empty);
}

// The pool's shutdown begins without waiting; its end (the pool thread's) follows the last room's letting go,
// or the drain's limit when a room does not let go.
TEST(ConnectionPool, ShutdownBeginsAtOnceAndEndsWithItsRoomsOrAtTheLimit) {
  for (bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "the room lets go" : "the room stays");
    auto started = ConnectionPool::start_pool();
    ASSERT_TRUE(started.ok());
    auto pool = started.value();
    auto runtime = pool->runtime();
    ShutdownGate::Hold room;
    // The room works on the pool's thread and lets go there when it hears of the shutdown.
    room = pool->gate()->hold([&room, runtime, lets_go] {
      if (lets_go) runtime->post([&room] { room.reset(); });
    });
    std::promise<void> ended;
    pool->stopped()->on_complete([&ended] { ended.set_value(); });
    const auto start = Clock::now();
    pool->begin_shutdown();
    EXPECT_LT(Clock::now() - start, milliseconds(500));  // nothing like the drain's limit
    EXPECT_TRUE(pool->is_closed());
    pool.reset();  // the shutdown goes on without the caller's reference
    auto stopped = ended.get_future();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = Clock::now() - start;
    if (lets_go) {
      EXPECT_LT(took, kShutdownDrainLimit / 2);
    } else {
      EXPECT_GE(took, kShutdownDrainLimit - milliseconds(50));
    }
    room.reset();
  }
}

// Turns are handed out in the order they were asked for; a wait given up takes none, and a turn let go goes to
// the next in line.
TEST(AttemptTurns, InOrderAndAGivenUpWaitTakesNone) {
  asio::io_context context;
  auto turns = std::make_shared<AttemptTurns>(context.get_executor(), 2);
  std::vector<int> order;
  std::vector<AttemptTurns::Turn> held(6);
  auto taker = [&](int i) -> asio::awaitable<void> {
    held[static_cast<std::size_t>(i)] = co_await turns->take();
    order.push_back(i);
  };
  // Waiter 3 gives up after 10 ms, before any turn comes back.
  auto impatient = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(10));
    auto r = co_await (turns->take() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) order.push_back(3);
  };
  for (int i : {0, 1, 2}) asio::co_spawn(context, taker(i), asio::detached);
  asio::co_spawn(context, impatient(), asio::detached);
  for (int i : {4, 5}) asio::co_spawn(context, taker(i), asio::detached);
  context.run_for(milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  held[1].reset();
  held[0].reset();
  context.restart();
  context.run_for(milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4}));
  held[2].reset();
  context.restart();
  context.run_for(milliseconds(50));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5}));
  held.clear();
}

}  // namespace
}  // namespace brenn::client
