#include "brenn/client_lib/room/unread.hpp"

#include <gtest/gtest.h>

namespace brenn::client {
namespace {

TEST(UnreadEvents, OverFromTheBoundOnAndTheListenerHearsOnlyTheFallBelowIt) {
  UnreadEvents unread(100);
  int heard = 0;
  unread.set_listener([&] { ++heard; });
  unread.add(99);
  EXPECT_FALSE(unread.over());
  unread.remove(9);  // never over: nothing to hear
  unread.add(10);
  EXPECT_TRUE(unread.over());
  unread.add(50);
  unread.remove(20);  // still over
  EXPECT_EQ(heard, 0);
  unread.remove(31);
  EXPECT_FALSE(unread.over());
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(unread.bytes(), 99u);
  unread.set_listener(nullptr);
  unread.add(30);
  unread.remove(30);
  EXPECT_EQ(heard, 1);
}

struct Reader {
  UnreadSockets& unread;
  std::uint32_t socket;
  std::uint64_t id = unread.new_reader();
  std::uint64_t part = 0;
  int woken = 0;
  bool may() {
    return unread.may_read(id, socket, part, [this] { ++woken; });
  }
  void grow(std::uint64_t n) {
    unread.assembling(n);
    part += n;
  }
  void deliver() {
    unread.assembled(id, part);
    unread.queued(socket, part);
    part = 0;
  }
};

// One socket past its bound stops alone; the room's bound stops every socket; reading lets them on.
TEST(UnreadSockets, ASocketStopsAtItsBoundAndEverySocketAtTheRooms) {
  UnreadSockets unread(10, 25);
  Reader a{unread, 1}, b{unread, 2}, c{unread, 3};
  a.grow(12);
  a.deliver();
  EXPECT_FALSE(a.may());
  EXPECT_TRUE(b.may());
  b.grow(8);
  b.deliver();
  EXPECT_TRUE(b.may());  // 8 of socket 2, 20 of the room
  EXPECT_TRUE(unread.full(1));
  EXPECT_FALSE(unread.full(2));
  c.grow(6);  // a part counts towards the room: 26
  EXPECT_TRUE(unread.full(2));
  EXPECT_FALSE(b.may());
  EXPECT_FALSE(c.may());  // not the lead: delivered messages are still unread
  unread.taken(1, 12);    // the program reads socket 1's message: everyone looks again
  EXPECT_EQ(a.woken + b.woken + c.woken, 3);
  EXPECT_TRUE(a.may());
  EXPECT_TRUE(b.may());
  EXPECT_TRUE(c.may());
  EXPECT_EQ(unread.queued_bytes(), 8u);
  EXPECT_EQ(unread.assembling_bytes(), 6u);
}

// Parts of messages alone past the room's bound, everything delivered read: one reader with a part
// finishes its message; readers without a part, and other parts, wait for it.
TEST(UnreadSockets, PartsPastTheRoomsBoundAreFinishedOneAtATime) {
  UnreadSockets unread(100, 20);
  Reader a{unread, 1}, b{unread, 2}, c{unread, 3};
  a.grow(10);
  b.grow(10);
  EXPECT_FALSE(c.may());  // no part: nothing of its own to finish
  EXPECT_TRUE(b.may());   // the lead
  EXPECT_FALSE(a.may());
  EXPECT_TRUE(b.may());
  b.grow(5);
  b.deliver();  // the lead goes with the message, which waits unread: nobody reads on
  EXPECT_EQ(a.woken, 1);
  EXPECT_FALSE(a.may());
  unread.taken(2, 15);
  EXPECT_TRUE(a.may());  // 10 of 20 again: everyone
  EXPECT_TRUE(c.may());
  a.grow(10);
  EXPECT_TRUE(a.may());  // the lead, with everything delivered read
  unread.assembled(a.id, a.part);  // its stream ended: the part is dropped
  EXPECT_EQ(unread.assembling_bytes(), 0u);
  EXPECT_TRUE(c.may());
}

}  // namespace
}  // namespace brenn::client
