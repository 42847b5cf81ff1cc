// The parts of the room handle that reach the transport: spawning the worker on the pool's runtime,
// sending datagrams on the current connection, its server address and statistics.
#include <algorithm>

#include <asio/detached.hpp>

#include "base/log.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/stats.hpp"
#include "brenn/client_lib/room/worker.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {

namespace {

// Ends the room for everyone who waits on it when its worker goes, however it goes: finished, destroyed
// with the pool's runtime (pool shut down or released), or never started. A worker that did not finish
// had no chance to report the end: the room reports it here, closed with "connection pool is closed",
// before anything else of the end shows (is_closed(), the event callback's release), so that joined(),
// the dump and the status events agree. Then the command channel closes, the connection is let go, and
// the event callback is released, so joined() and the streams see the end.
struct WorkerEnd {
  WorkerEnd(std::weak_ptr<RoomHandle> r, std::shared_ptr<CommandChannel> c, std::shared_ptr<Downstream> d)
      : room(std::move(r)), commands(std::move(c)), downstream(std::move(d)) {}
  WorkerEnd(const WorkerEnd&) = delete;
  WorkerEnd& operator=(const WorkerEnd&) = delete;
  std::weak_ptr<RoomHandle> room;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<Downstream> downstream;
  bool finished = false;  // the worker ran to its end (and reported it)
  ~WorkerEnd() {
    auto r = room.lock();
    if (!finished) {
      const RoomError e{RoomError::PoolClosed{}};
      if (base::log_enabled()) base::log(kRoomLogTarget, base::Level::Debug, "room closed; " + e.debug());
      if (r) r->report_status(RoomStatus::Closed, e.display());
    }
    commands->close_receiving();
    if (r) r->reset_connection();
    if (downstream) downstream->close();
  }
};

asio::awaitable<void> run_worker_to_end(std::shared_ptr<WorkerEnd> end, std::weak_ptr<RoomHandle> room,
                                        std::shared_ptr<CommandChannel> commands, std::shared_ptr<RoomFilter> filter) {
  co_await run_room_worker(std::move(room), std::move(commands), std::move(filter));
  end->finished = true;  // released with this frame
}

}  // namespace

std::shared_ptr<RoomHandle> spawn_room(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                                       common::records::HelloRoom hello, std::shared_ptr<RoomFilter> filter,
                                       std::shared_ptr<Downstream> downstream) {
  auto commands = std::make_shared<CommandChannel>();
  auto room = std::make_shared<RoomHandle>(std::move(gateway), pool, commands, std::move(hello), std::move(downstream),
                                           next_id());
  if (!filter) filter = std::make_shared<NoFilter>();
  std::weak_ptr<RoomHandle> weak = room;
  auto end = std::make_shared<WorkerEnd>(weak, commands, room->downstream());
  auto runtime = pool->runtime();
  // A runtime that has stopped refuses the task (or drops it unrun): the room ends at once with `end`.
  runtime->post([runtime, weak, commands, filter, end = std::move(end)]() mutable {
    asio::co_spawn(runtime->context(),
                   run_worker_to_end(std::move(end), std::move(weak), std::move(commands), std::move(filter)),
                   asio::detached);
  });
  return room;
}

std::size_t datagram_limit(const RoomConnection& session) {
  const auto taken = session.connection()->max_datagram_size();
  return std::min(taken.value_or(common::datagram::kRoomDatagramLimit), common::datagram::kRoomDatagramLimit);
}

base::VoidResult<DatagramTooLarge> RoomHandle::send_datagram(std::span<const std::uint8_t> bytes,
                                                             std::span<const common::Position> positions) {
  if (bytes.empty()) return base::Unit{};  // the transport refuses empty datagrams by assertion
  std::shared_ptr<RoomConnection> session;
  {
    base::MutexLock lock(connection_mutex_);
    session = cell_->session();
  }
  // Refused here, where the program hears of it: the server would drop it, or fail to forward it.
  const std::size_t limit = session ? datagram_limit(*session) : common::datagram::kRoomDatagramLimit;
  if (bytes.size() > limit) return base::Err{DatagramTooLarge{limit}};
  // Once the program has closed the room, voice is counted at once, not sent on the connection that
  // drains: the count the program reads after close() is the count.
  if (closing()) {
    ended_sends_.datagrams_discarded(1);
    return base::Unit{};
  }
  if (!positions.empty()) record_positions(positions);  // voice without a position takes no state lock
  // No connection (the room connects or reconnects), or one that has ended and refuses it: nothing will
  // send it.
  if (!session || !session->connection()->send_datagram(bytes).ok()) ended_sends_.datagrams_discarded(1);
  return base::Unit{};
}

std::optional<std::string> RoomHandle::server_address() const {
  base::MutexLock lock(connection_mutex_);
  auto session = cell_->session();
  if (!session) return std::nullopt;
  return session->server_address;
}

std::optional<RoomConnectionStats> connection_stats(const ConnectionCell& cell) {
  auto session = cell.session();
  if (!session) return std::nullopt;
  const auto s = session->connection()->stats();
  RoomConnectionStats out;
  out.udp_tx_datagrams = s.udp_tx.datagrams;
  out.udp_tx_bytes = s.udp_tx.bytes;
  out.udp_tx_loss = s.sent_packets == 0 ? 0.0f
                                        : static_cast<float>(s.lost_packets) / static_cast<float>(s.sent_packets) * 100.0f;
  out.udp_rx_datagrams = s.udp_rx.datagrams;
  out.udp_rx_bytes = s.udp_rx.bytes;
  out.cwnd = s.cwnd;
  out.congestion_events = s.congestion_events;
  out.rtt = (static_cast<float>(s.rtt_nanos) / 1e9f + static_cast<float>(s.rtt_secs)) * 1000.0f;
  out.datagrams_expired = s.datagrams_expired;
  out.datagrams_unsent = s.datagrams_unsent;
  out.datagrams_discarded = s.datagrams_discarded;
  out.datagrams_acknowledged = s.datagrams_acknowledged;
  out.datagrams_lost = s.datagrams_lost;
  out.datagrams_held_dropped = session->events ? session->events->datagrams_held_dropped() : 0;
  return out;
}

}  // namespace brenn::client
