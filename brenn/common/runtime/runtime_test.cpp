// The pool runtime's end: tasks still suspended when it stops are destroyed, not resumed, and whatever their
// destruction wakes must not touch operations that are already gone. Threads as the pool uses them: the
// runtime on a thread of its own, posts and the stop from the test's thread.
#include "brenn/common/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/experimental/channel.hpp>

namespace brenn::common::runtime {
namespace {

using Wakeup = asio::experimental::channel<void(asio::error_code, int)>;

// Wakes another task when it goes (as a stream reader releases its stream when its task is destroyed), as
// the pool's tasks wake each other: never once the runtime has begun to end, when its tasks are being
// destroyed, not resumed.
struct WakesOnDestroy {
  std::shared_ptr<Wakeup> other;
  std::shared_ptr<const std::atomic<bool>> ended;
  std::shared_ptr<std::atomic<int>> destroyed;
  ~WakesOnDestroy() {
    if (!ended->load(std::memory_order_acquire)) other->try_send(asio::error_code{}, 0);
    ++*destroyed;
  }
};

asio::awaitable<void> wait_then_wake(std::shared_ptr<Wakeup> mine, std::shared_ptr<Wakeup> other,
                                     std::shared_ptr<std::atomic<int>> destroyed,
                                     std::shared_ptr<std::atomic<int>> started) {
  // A named value: g++ 12 destroys temporaries inside co_await operands twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  WakesOnDestroy guard{std::move(other), runtime_ended_flag(executor), std::move(destroyed)};
  ++*started;
  co_await mine->async_receive(asio::use_awaitable);  // never woken while the runtime runs
}

TEST(RuntimeEnd, SuspendedTasksAreDestroyedWithoutWakingOperationsThatAreGone) {
  for (int round = 0; round < 20; ++round) {
    auto runtime = std::make_shared<Runtime>();
    std::thread thread([runtime] { runtime->run(); });
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    constexpr int kTasks = 8;
    ASSERT_TRUE(runtime->post([runtime, destroyed, started] {
      auto ex = runtime->context().get_executor();
      std::vector<std::shared_ptr<Wakeup>> wakeups;
      for (int i = 0; i < kTasks; ++i) wakeups.push_back(std::make_shared<Wakeup>(ex, 1));
      // A ring: each task's destruction wakes the next one's wait.
      for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(ex, wait_then_wake(wakeups[i], wakeups[(i + 1) % kTasks], destroyed, started), asio::detached);
      }
    }));
    while (started->load() < kTasks) std::this_thread::yield();
    runtime->stop();
    thread.join();
    EXPECT_TRUE(runtime->ending());
    EXPECT_EQ(destroyed->load(), kTasks);
    EXPECT_FALSE(runtime->post([] {}));
  }
}

// What owns sockets of a runtime lets go of them as the runtime ends, on its thread; what is gone by then is
// not called, and a runtime that never ran releases its residents as it is destroyed.
TEST(RuntimeEnd, ResidentsAreReleasedOnceWhileTheirOwnersLive) {
  struct Calls {
    std::atomic<int> kept{0};
    std::atomic<int> gone{0};
    std::thread::id thread;
  };
  for (const bool run : {true, false}) {
    SCOPED_TRACE(run ? "after run" : "never run");
    auto calls = std::make_shared<Calls>();
    auto kept = std::make_shared<int>(0);
    {
      auto runtime = std::make_shared<Runtime>();
      runtime->add_resident(kept, [calls] {
        ++calls->kept;
        calls->thread = std::this_thread::get_id();
      });
      auto gone = std::make_shared<int>(0);
      runtime->add_resident(gone, [calls] { ++calls->gone; });
      gone.reset();
      if (run) {
        std::thread thread([runtime, calls] { runtime->run(); });
        const std::thread::id runner = thread.get_id();
        runtime->stop();
        thread.join();
        EXPECT_EQ(calls->kept.load(), 1);
        EXPECT_EQ(calls->thread, runner);
      }
    }
    EXPECT_EQ(calls->kept.load(), 1);
    EXPECT_EQ(calls->gone.load(), 0);
  }
}

}  // namespace
}  // namespace brenn::common::runtime
