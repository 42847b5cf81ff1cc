// Datagrams arriving on a room's connection: channel masks of the position filter, delivery with the
// bytes as received, socket routing, and unreadable datagrams dropped and counted with a warning a second.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/log.hpp"

#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/client_lib/socket/socket.hpp"
#include "brenn/common/datagram/datagram.hpp"

namespace brenn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A datagram as the connection hands it up: its copy out of the transport.
common::Bytes received(Bytes b) { return common::Bytes(std::move(b)); }
void handle(const std::weak_ptr<RoomHandle>& room, Bytes b) { handle_datagram(room, received(std::move(b))); }

common::Position pos(float x, float y, float z, std::uint8_t channel) {
  return common::Position::create(x, y, z, channel).value();
}

struct Room {
  std::vector<RoomEvent> events;
  std::shared_ptr<RoomHandle> handle;
  explicit Room(std::vector<common::Position> own = {}) {
    auto hello = common::records::HelloRoom::from_token("t");
    hello.positions = std::move(own);
    handle = std::make_shared<RoomHandle>(
        std::nullopt, std::weak_ptr<ConnectionPool>{}, std::make_shared<CommandChannel>(), std::move(hello),
        std::make_shared<Downstream>([this](RoomEvent e) { events.push_back(std::move(e)); }), 1);
  }
};

TEST(ChannelsInRange, Table) {
  struct Case {
    const char* name;
    std::vector<common::Position> header;
    std::vector<common::Position> own;
    std::uint64_t mask;
  };
  const std::vector<Case> cases = {
      {"no own positions: origin on 2 in range, (5,0,0) on 3 not", {pos(0, 0, 0, 2), pos(5, 0, 0, 3)}, {}, 1u << 2},
      {"squared distance 24/16 is in range", {pos(1.1875f, 0.3125f, 0, 1)}, {pos(0, 0, 0, 1)}, 1u << 1},
      {"25/16 is not", {pos(1.25f, 0, 0, 1)}, {pos(0, 0, 0, 1)}, 0},
      {"compared per channel", {pos(10, 0, 0, 4), pos(10, 0, 0, 5)}, {pos(10, 0, 0, 4)}, 1u << 4},
      {"channel 63", {pos(0, 0, 0, 63)}, {}, std::uint64_t{1} << 63},
      {"the ends of the fixed point saturate, never wrap into range",
       {common::Position{std::numeric_limits<std::int32_t>::max(), 0, 0, 0}},
       {common::Position{std::numeric_limits<std::int32_t>::min(), 0, 0, 0}},
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(channels_in_range(c.header, c.own), c.mask) << c.name;
}

Bytes position_update(std::uint32_t peer, std::vector<std::array<int, 4>> positions) {
  // prefix 0, tag 0, peer id, array of [channel, x, y, z] (fixints only, for the test).
  Bytes b = {0x00, 0x00, static_cast<std::uint8_t>(peer), static_cast<std::uint8_t>(0x90 | positions.size())};
  for (auto& p : positions) {
    b.push_back(0x94);
    for (int v : p) b.push_back(static_cast<std::uint8_t>(v));
  }
  return b;
}

TEST(HandleDatagram, DeliveryAndMasks) {
  Room room({pos(0, 0, 0, 1)});
  // Out of range on every channel: the mask names all header channels.
  auto far = position_update(9, {{1, 100, 0, 0}, {3, 100, 0, 0}});
  handle(room.handle, far);
  // One channel in range: just that bit.
  auto near = position_update(9, {{1, 16, 0, 0}, {3, 100, 0, 0}});
  handle(room.handle, near);
  // Unknown tag 9 with a header: stream id 0; without one: dropped.
  Bytes unknown = {0x00, 0x09, 0x05, 0x90};
  handle(room.handle, unknown);
  handle(room.handle, Bytes{0x00, 0x09});
  // A voice datagram keeps its bytes exactly, with a two-byte prefix, in the connection's storage: the
  // room reads it where it lies and copies nothing.
  Bytes voice = {0x40, 0x01, 0x01, 0x07, 0x90, 0x82, 0x01, 0x05, 0x04, 0xC4, 0x01, 0xAA};
  const common::Bytes voice_in = received(voice);
  handle_datagram(room.handle, voice_in);

  ASSERT_EQ(room.events.size(), 4u);
  const auto& e0 = std::get<DatagramEvent>(room.events[0]);
  EXPECT_EQ(e0.sender_peer_id, 9u);
  EXPECT_EQ(e0.channel_mask, (1u << 1) | (1u << 3));
  EXPECT_EQ(e0.payload, received(far));
  EXPECT_EQ(e0.room, room.handle);
  EXPECT_EQ(std::get<DatagramEvent>(room.events[1]).channel_mask, 1u << 1);
  const auto& e2 = std::get<DatagramEvent>(room.events[2]);
  EXPECT_EQ(e2.sender_peer_id, 5u);
  EXPECT_EQ(e2.stream_id, 0u);
  EXPECT_EQ(e2.channel_mask, 0u);
  const auto& e3 = std::get<DatagramEvent>(room.events[3]);
  EXPECT_EQ(e3.sender_peer_id, 7u);
  EXPECT_EQ(e3.payload, voice_in);
  EXPECT_EQ(e3.payload.data(), voice_in.data());
}

TEST(HandleDatagram, UnreadableOnesAreDroppedAndCountedWithAWarningASecondAtMost) {
  std::vector<std::string> warnings;
  base::set_log_receiver([&](const base::LogEvent& e) {
    if (e.level == base::Level::Warn) warnings.emplace_back(e.message);
  });
  Room room;
  const std::vector<Bytes> bad = {
      {0x40},                               // a cut two-byte prefix: read from the second byte, i.e. empty
      {0x00, 0x00, 0x01, 0x90, 0xC0},       // a position update with trailing bytes
      {0x00, 0x01, 0x01, 0x90, 0x81, 0x04}, // a voice frame cut short
      {0x00, 0xC1},
  };
  for (const auto& b : bad) handle(room.handle, b);
  EXPECT_TRUE(room.events.empty());
  EXPECT_EQ(room.handle->dropped_arrivals().invalid(), bad.size());
  // The first is told of at once, with the reader's text; the rest of the second only count.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "dropped an invalid datagram (failed to read MessagePack marker); 1 dropped since the last warning");
  // A second later the next warning tells how many went meanwhile.
  DroppedArrivals arrivals;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(arrivals.count_invalid(t0), 1u);
  EXPECT_EQ(arrivals.count_invalid(t0 + std::chrono::milliseconds(999)), std::nullopt);
  EXPECT_EQ(arrivals.count_invalid(t0 + std::chrono::milliseconds(999)), std::nullopt);
  EXPECT_EQ(arrivals.count_invalid(t0 + std::chrono::seconds(1)), 3u);
  EXPECT_EQ(arrivals.invalid(), 4u);
  base::set_log_receiver({});
  // A room that is gone drops every datagram, uncounted.
  std::weak_ptr<RoomHandle> gone;
  handle(gone, Bytes{0x00, 0xC1});
}

Bytes socket_datagram(common::SocketAddress a, const char* payload) {
  Bytes b = {0x00, 0x02, 0xCF};
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(a.value >> (8 * i)));
  b.push_back(0x01);  // priority
  b.push_back(0x02);  // label
  for (const char* p = payload; *p; ++p) b.push_back(static_cast<std::uint8_t>(*p));
  return b;
}

TEST(HandleDatagram, SocketRouting) {
  Room room;
  // The remote peer's new socket: an inbound socket with its peer id.
  auto remote = *common::SocketAddress::create(7, 3, false);
  handle(room.handle, socket_datagram(remote, "hi"));
  handle(room.handle, socket_datagram(remote, "again"));
  ASSERT_EQ(room.events.size(), 2u);
  const auto& m0 = std::get<SocketMessageEvent>(room.events[0]);
  const auto& m1 = std::get<SocketMessageEvent>(room.events[1]);
  EXPECT_EQ(m0.socket, m1.socket);
  EXPECT_TRUE(m0.socket->inbound());
  EXPECT_EQ(m0.socket->remote_peer_id(), 7u);
  EXPECT_EQ(m0.socket->info().priority, 1);
  EXPECT_EQ(m0.socket->info().label, 2);
  EXPECT_EQ(m1.payload, (Bytes{'a', 'g', 'a', 'i', 'n'}));

  // An answer for our own socket on port 5 finds it; one for port 6 (no such socket) is dropped.
  auto ours = open_unreliable_socket(room.handle, 8, 5, 0, 0);
  ASSERT_TRUE(ours);
  handle(room.handle, socket_datagram(*common::SocketAddress::create(8, 5, true), "x"));
  handle(room.handle, socket_datagram(*common::SocketAddress::create(8, 6, true), "y"));
  // Peer id 0 is dropped.
  handle(room.handle, socket_datagram(*common::SocketAddress::create(0, 9, false), "z"));
  ASSERT_EQ(room.events.size(), 3u);
  EXPECT_EQ(std::get<SocketMessageEvent>(room.events[2]).socket, ours);

  // After the connection ends the table is empty and sockets of the old connection are closed.
  room.handle->reset_connection();
  EXPECT_EQ(room.handle->socket_count(), 0u);
  auto sent = ours->send({1});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().display(), "socket closed");
  // A socket opened while no connection is present sends nothing and reports no error.
  auto fresh = open_unreliable_socket(room.handle, 8, 6, 0, 0);
  EXPECT_TRUE(fresh->send({1}).ok());
  fresh->close();
  EXPECT_EQ(fresh->send({1}).error().display(), "socket closed");
}

TEST(Sockets, PortsAndLimits) {
  Room room;
  EXPECT_EQ(open_unreliable_socket(room.handle, 1, kPortLimit, 0, 0), nullptr);
  EXPECT_NE(open_unreliable_socket(room.handle, 1, kPortLimit - 1, 0, 0), nullptr);
  // A reliable socket needs the pool.
  EXPECT_EQ(open_reliable_socket(room.handle, 1, 1, 0, 0), nullptr);
  EXPECT_EQ((SocketError{SocketError::Kind::TooLarge, 10485760}).display(), "message can be at most 10485760 bytes long");
}

// Sends as the room's Python side does: the header read once, its positions handed over with the bytes.
void send_own(const std::shared_ptr<RoomHandle>& room, const Bytes& bytes) {
  const auto outgoing = common::datagram::read_outgoing(bytes);
  ASSERT_TRUE(room->send_datagram(bytes, outgoing.positions()).ok());
}

TEST(SendDatagram, RecordsOwnPositionsWithoutAConnection) {
  Room room({pos(1, 0, 0, 5)});
  // Channel 5 at the origin removes it; channel 2 at x=1 is added. Nothing is sent (no connection).
  Bytes own = {0x00, 0x01, 0x00, 0x92, 0x91, 0x05, 0x92, 0x02, 0x10, 0x82, 0x01, 0x00, 0x04, 0xC4, 0x00};
  send_own(room.handle, own);
  const auto positions = [&] {
    RoomHandle::StateLock lock(*room.handle);
    return room.handle->state().positions;
  };
  ASSERT_EQ(positions().size(), 1u);
  EXPECT_EQ(positions()[0], pos(1, 0, 0, 2));
  // A datagram whose header cannot be read changes nothing.
  send_own(room.handle, Bytes{0x00, 0xC1});
  EXPECT_EQ(positions().size(), 1u);
}

}  // namespace
}  // namespace brenn::client
