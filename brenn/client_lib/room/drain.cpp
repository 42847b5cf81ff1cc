#include "brenn/client_lib/room/drain.hpp"

#include <algorithm>
#include <vector>

#include <asio/detached.hpp>

#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/common/streams.hpp"

namespace brenn::client {

namespace {

// How often a drain looks again. Acknowledgements, sent finishes and ended socket senders are all seen by
// looking: a drain lasts a few round trips, and a look costs a walk over the connection's few streams.
constexpr std::chrono::milliseconds kDrainTick{2};

std::chrono::nanoseconds quiet_time(const common::quic::Connection& connection) {
  const auto s = connection.stats();
  const auto rtt = std::chrono::seconds(s.rtt_secs) + std::chrono::nanoseconds(s.rtt_nanos);
  return std::max<std::chrono::nanoseconds>(kDrainQuietMin, rtt * kDrainQuietRoundTrips);
}

}  // namespace

asio::awaitable<void> drain_room_connection(std::shared_ptr<RoomConnection> room) {
  const auto& connection = room->connection();
  if (connection->is_closed()) co_return;
  // Every call was flushed whole by send_call: the finish follows the last one.
  if (room->writer) room->writer->writer.reset();
  auto senders = room->senders->live();
  for (auto& outbox : senders) outbox->close_queue();

  const auto start = std::chrono::steady_clock::now();
  const auto quiet = quiet_time(*connection);
  auto heard = start;
  auto received = connection->stats().udp_rx.datagrams;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    std::erase_if(senders, [](const std::shared_ptr<common::SocketOutbox>& o) { return o->closed(); });
    if (connection->is_closed() || (senders.empty() && connection->sends_settled())) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Any packet from the server (acknowledgements come in packets) shows that it is still there.
    if (const auto r = connection->stats().udp_rx.datagrams; r != received) {
      received = r;
      heard = now;
    }
    if (now - start >= kDrainLimit || now - heard >= quiet) co_return;
    tick.expires_after(kDrainTick);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

namespace {

asio::awaitable<void> run_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold) {
  co_await drain_room_connection(connection);
  // The last copy of the connection goes here, and its lease closes it with "bye"; the hold goes after.
  connection.reset();
  hold.reset();
}

}  // namespace

void start_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold) {
  if (!connection) return;
  auto executor = connection->session.io->executor();
  asio::co_spawn(executor, run_drain(std::move(connection), std::move(hold)), asio::detached);
}

}  // namespace brenn::client
