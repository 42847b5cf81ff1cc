// A room ends for whoever waits on it when its pool stops: shut down, released, or stopped before the room
// was spawned. It reports closed with "connection pool is closed" as its last event, then its command
// channel closes, its connection is let go and its event callback is released (the callback holds what
// the application's joined() and streams wait on). The pool runs on its own
// thread, as in the module; the test's thread plays the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/client_lib/socket/socket.hpp"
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

// A UDP port on the loopback that takes packets and never answers: a room sent there stays in its connect
// phase (each attempt waits for its time-out).
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An unsigned room token that sends the room straight to the given port of the loopback.
std::string token_for_port(int port) {
  using base::base64::Alphabet;
  const std::string claims =
      R"({"uid":"u","rid":"r","aud":"sfu","cid":"c","adr":"127.0.0.1:)" + std::to_string(port) + R"("})";
  return base::base64::encode(std::string_view(R"({"alg":"none"})"), Alphabet::UrlSafeNoPad) + "." +
         base::base64::encode(std::string_view(claims), Alphabet::UrlSafeNoPad) + ".";
}

TEST(RoomEnd, EveryRoomOfAStoppedPoolEnds) {
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  enum class How { Shutdown, Release, ShutdownBeforeSpawn };
  for (How how : {How::Shutdown, How::Release, How::ShutdownBeforeSpawn}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto started = ConnectionPool::start_pool();
    ASSERT_TRUE(started.ok());
    std::shared_ptr<ConnectionPool> pool = std::move(started).value();
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> callback_alive = sentinel;
    auto events = std::make_shared<std::atomic<int>>(0);
    struct Last {
      std::mutex mutex;
      std::optional<StatusChangedEvent> status;  // the last event, when it was a status
    };
    auto last = std::make_shared<Last>();
    auto downstream = std::make_shared<Downstream>([sentinel, events, last](RoomEvent e) {
      std::lock_guard lock(last->mutex);
      auto* status = std::get_if<StatusChangedEvent>(&e);
      last->status = status ? std::optional<StatusChangedEvent>(*status) : std::nullopt;
      ++*events;
    });
    sentinel.reset();
    if (how == How::ShutdownBeforeSpawn) pool->shutdown();

    auto hello = common::records::hello_from_authorization(token_for_port(silent.port()));
    ASSERT_TRUE(hello.ok());
    // The server never answers: the room stays in its connect phase until the pool stops (a released pool
    // stops once no task of its thread holds it any more; the attempt in flight holds it only weakly).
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
    {
      std::lock_guard lock(last->mutex);
      ASSERT_TRUE(last->status.has_value());
      EXPECT_EQ(last->status->status, RoomStatus::Closed);
      EXPECT_EQ(last->status->message, "connection pool is closed");
    }
    EXPECT_FALSE(room->server_address().has_value());
    room->close_room();  // dropped without notice
  }
}

TEST(RoomEnd, AReleasedPoolMakesNoReliableSocketWhileATaskStillHoldsIt) {
  // A task of the pool's thread (a join attempt taking its turn) may hold the pool a moment after its owner
  // let go of it: the pool ends with its owner's release all the same, and no reliable socket, which would
  // need its thread, is made on it meanwhile.
  SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  auto started = ConnectionPool::start_pool();
  ASSERT_TRUE(started.ok());
  std::shared_ptr<ConnectionPool> pool = std::move(started).value();
  auto hello = common::records::hello_from_authorization(token_for_port(silent.port()));
  ASSERT_TRUE(hello.ok());
  auto downstream = std::make_shared<Downstream>([](RoomEvent) {});
  std::shared_ptr<RoomHandle> room =
      spawn_room(pool, std::string("https://127.0.0.1:9/"), std::move(hello).value(), nullptr, downstream);
  ASSERT_NE(open_reliable_socket(room, 1, 1, 0, 0), nullptr);
  std::shared_ptr<ConnectionPool> held = pool;  // the task's reference
  pool->release();
  pool.reset();
  EXPECT_EQ(open_reliable_socket(room, 1, 2, 0, 0), nullptr);
  EXPECT_NE(open_unreliable_socket(room, 1, 3, 0, 0), nullptr);
  EXPECT_TRUE(eventually([&] { return room->is_closed(); }));
  held.reset();
  room->close_room();
}

}  // namespace
}  // namespace brenn::client
