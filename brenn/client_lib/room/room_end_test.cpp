// A room ends for whoever waits on it when its pool stops: shut down, released, or stopped before the room
// was spawned. Its command channel closes, its connection is let go and its event callback is released
// (the callback holds what the application's joined() and streams wait on). The pool runs on its own
// thread, as in the module; the test's thread plays the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/records/json_records.hpp"

namespace brenn::client {
namespace {

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(RoomEnd, EveryRoomOfAStoppedPoolEnds) {
  enum class How { Shutdown, Release, ShutdownBeforeSpawn };
  for (How how : {How::Shutdown, How::Release, How::ShutdownBeforeSpawn}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto started = ConnectionPool::start_pool();
    ASSERT_TRUE(started.ok());
    std::shared_ptr<ConnectionPool> pool = std::move(started).value();
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = sentinel;
    auto events = std::make_shared<std::atomic<int>>(0);
    auto downstream = std::make_shared<Downstream>([sentinel, events](RoomEvent) { ++*events; });
    sentinel.reset();
    if (how == How::ShutdownBeforeSpawn) pool->shutdown();

    auto hello = common::records::hello_from_authorization(R"({"token":"not-a-token","room_id":"r"})");
    ASSERT_TRUE(hello.ok());
    // Nothing listens on port 9: the room stays in its connect phase until the pool stops.
    std::shared_ptr<RoomHandle> room =
        spawn_room(pool, std::string("https://127.0.0.1:9/"), std::move(hello).value(), nullptr, downstream);
    downstream.reset();
    if (how != How::ShutdownBeforeSpawn) {
      ASSERT_TRUE(eventually([&] { return events->load() > 0; }));  // the worker runs
      if (how == How::Shutdown) pool->shutdown();
      else pool.reset();
    }
    EXPECT_TRUE(eventually([&] { return callback_alive.expired(); }));
    EXPECT_TRUE(eventually([&] { return room->is_closed(); }));
    EXPECT_FALSE(room->server_address().has_value());
    room->close_room();  // dropped without notice
  }
}

}  // namespace
}  // namespace brenn::client
