// Datagrams arriving on the room's connection: socket messages to their sockets, everything else to the
// application with the channels of the sender that lie within hearing range.
#include "base/log.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/socket/socket.hpp"
#include "brenn/common/datagram/datagram.hpp"

namespace brenn::client {

namespace dg = common::datagram;

// A peer sending bad datagrams in a stream is told of once a second at most.
constexpr std::chrono::seconds kInvalidDatagramWarningInterval{1};

std::uint64_t channels_in_range(std::span<const common::Position> header, std::span<const common::Position> own) {
  std::uint64_t mask = 0;
  for (const auto& p : header) {
    auto it = std::lower_bound(own.begin(), own.end(), p.channel,
                               [](const common::Position& a, std::uint8_t c) { return a.channel < c; });
    const common::Position mine =
        it != own.end() && it->channel == p.channel ? *it : common::Position::unset(p.channel);
    // 1.5 in fixed point with four fraction bits is 24.
    if (common::squared_distance(mine, p) <= 24) mask |= std::uint64_t{1} << (p.channel & 63);
  }
  return mask;
}

namespace {

void deliver_datagram(const std::shared_ptr<RoomHandle>& room, const dg::DatagramHeader& header,
                      std::uint32_t stream_id, common::Bytes bytes, const dg::IncomingPlaces& places) {
  if (!room->downstream()) return;
  std::uint64_t mask;
  {
    RoomHandle::StateLock lock(*room);
    mask = channels_in_range(header.positions(), room->state().positions);
  }
  if (mask == 0)
    for (const auto& p : header.positions()) mask |= std::uint64_t{1} << (p.channel & 63);
  deliver_event(room->downstream(), DatagramEvent{header.peer_id, stream_id, mask, room, std::move(bytes), places});
}

}  // namespace

std::optional<std::uint64_t> DroppedArrivals::count_invalid(std::chrono::steady_clock::time_point now) {
  const std::uint64_t n = invalid_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (last_warning_ && now - *last_warning_ < kInvalidDatagramWarningInterval) return std::nullopt;
  last_warning_ = now;
  return n - std::exchange(invalid_at_warning_, n);
}

namespace {

void drop_invalid(RoomHandle& room, const dg::DatagramDecodeError& error) {
  const auto since = room.dropped_arrivals().count_invalid(std::chrono::steady_clock::now());
  if (!since || !base::log_enabled()) return;
  base::log(kRoomLogTarget, base::Level::Warn,
            "dropped an invalid datagram (" + error.display() + "); " + std::to_string(*since) +
                " dropped since the last warning");
}

}  // namespace

void handle_datagram(const std::weak_ptr<RoomHandle>& weak, common::Bytes bytes) {
  auto room = weak.lock();
  if (!room) return;
  const auto split = dg::split_session_prefix(bytes.span());
  common::msgpack::Cursor cursor(split.rest);
  auto preamble = dg::read_datagram_header(cursor);
  if (!preamble.ok()) return drop_invalid(*room, preamble.error());
  const auto places = dg::places_of(split, std::move(preamble.value()), cursor);
  auto body = dg::read_datagram_body(cursor, places.preamble);
  if (!body.ok()) return drop_invalid(*room, body.error());
  auto& datagram = body.value();

  if (auto* s = std::get_if<dg::Socket>(&datagram)) {
    auto socket = socket_for_arrival(room, SocketKind::Unreliable, s->address, s->priority, s->label);
    if (!socket || !room->downstream()) return;
    auto downstream = room->downstream();
    // Unreliable messages cannot be held back at the sender as stream data can: past the bounds of what
    // the program has not read, a new one is dropped, as the network may drop any of them.
    if (const auto& unread = downstream->unread_sockets(); unread && unread->full(socket->id())) {
      room->dropped_arrivals().socket_message();
      return;
    }
    std::vector<std::uint8_t> payload(s->payload.begin(), s->payload.end());
    room.reset();
    deliver_event(downstream, SocketMessageEvent{std::move(socket), std::move(payload)});
  } else if (auto* v = std::get_if<dg::Voice>(&datagram)) {
    deliver_datagram(room, v->header, v->frame.ssrc_id, std::move(bytes), places);
  } else if (auto* p = std::get_if<dg::PositionUpdate>(&datagram)) {
    deliver_datagram(room, p->header, 0, std::move(bytes), places);
  } else if (auto* u = std::get_if<dg::Unknown>(&datagram); u != nullptr && u->header) {
    deliver_datagram(room, *u->header, 0, std::move(bytes), places);
  }
}

}  // namespace brenn::client
