#include "brenn/client_lib/room/drain.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <asio/detached.hpp>

#include "base/log.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {

namespace {

// How often a drain looks again. Acknowledgements, sent finishes and ended socket senders are all seen by
// looking: a drain lasts a few round trips, and a look costs a walk over the connection's few streams.
constexpr std::chrono::milliseconds kDrainTick{2};

// A drain's figures on its room. A local of the drain's task, so that its end is told also when the task
// is destroyed unfinished.
class Tally {
 public:
  Tally(std::weak_ptr<RoomHandle> room, std::shared_ptr<common::quic::Connection> connection,
        std::shared_ptr<common::RoomWriter> writer, std::shared_ptr<common::SessionEvents> events,
        std::shared_ptr<SocketSenders> senders)
      : room_(std::move(room)), connection_(std::move(connection)), writer_(std::move(writer)),
        events_(std::move(events)), senders_(std::move(senders)), at_start_(connection_->stats()),
        held_dropped_at_start_(held_dropped()) {
    if (auto r = room_.lock()) {
      r->ended_sends().datagrams_expired(at_start_.datagrams_expired);
      r->ended_sends().datagrams_unsent(at_start_.datagrams_unsent);
      r->ended_sends().datagrams_discarded(at_start_.datagrams_discarded);
      r->ended_sends().datagrams_acknowledged(at_start_.datagrams_acknowledged);
      r->ended_sends().datagrams_lost(at_start_.datagrams_lost);
      r->ended_sends().datagrams_held_dropped(held_dropped_at_start_);
    }
  }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
  ~Tally() {
    // Datagrams that expired, or were dropped unsent, while the connection drained, and those it held when
    // it ended (or when the drain let it go).
    const auto at_end = connection_->stats();
    auto r = room_.lock();
    if (r) {
      r->ended_sends().datagrams_expired(at_end.datagrams_expired - at_start_.datagrams_expired);
      r->ended_sends().datagrams_unsent(at_end.datagrams_unsent - at_start_.datagrams_unsent);
      r->ended_sends().datagrams_discarded(at_end.datagrams_discarded - at_start_.datagrams_discarded);
      r->ended_sends().datagrams_acknowledged(at_end.datagrams_acknowledged - at_start_.datagrams_acknowledged);
      // Those still in flight are lost to the room: it reads nothing more of this connection, which closes
      // next without waiting for their acknowledgements.
      r->ended_sends().datagrams_lost(at_end.datagrams_lost - at_start_.datagrams_lost + at_end.datagrams_in_flight);
      r->ended_sends().datagrams_held_dropped(held_dropped() - held_dropped_at_start_);
    }
    // The calls the server had not acknowledged when the connection ended, or when the drain let it go at
    // its limit: they may have reached it or not, and nothing sends them again.
    const std::uint64_t calls =
        writer_ ? writer_->calls.unacknowledged(connection_->unacked_bytes(writer_->stream_id)) : 0;
    if (calls != 0) {
      if (r) r->ended_sends().calls_unacknowledged(calls);
      base::log(kRoomLogTarget, base::Level::Warn, "connection ended with calls unacknowledged",
                {{"calls", std::to_string(calls)}});
    }
    // So are the reliable socket messages not wholly acknowledged, queued ones too: the peer drops one cut
    // partway, and nothing sends them again.
    std::uint64_t messages = 0;
    for (const auto& ledger : senders_->ledgers()) {
      const std::uint64_t n = ledger->unacknowledged([&](std::int64_t id) { return connection_->unacked_bytes(id); });
      ledger->cut_off(n);  // the socket's own share, which its info shows
      messages += n;
    }
    if (messages != 0) {
      if (r) r->ended_sends().socket_messages_unacknowledged(messages);
      base::log(kRoomLogTarget, base::Level::Warn, "connection ended with socket messages unacknowledged",
                {{"messages", std::to_string(messages)}});
    }
    if (settled_) return;
    base::log(kRoomLogTarget, base::Level::Warn,
              timed_out_ ? "connection closed at its drain's limit with bytes unacknowledged"
                         : "connection ended while draining with bytes unacknowledged",
              {{"unacknowledged_bytes", std::to_string(shown_)}});
  }

  // What the drain waits for now (0 and settled: nothing).
  void show(std::uint64_t unacknowledged, bool settled) {
    settled_ = settled;
    if (unacknowledged == shown_) return;
    if (auto r = room_.lock()) r->ended_sends().unacknowledged(shown_, unacknowledged);
    shown_ = unacknowledged;
  }
  void timed_out() { timed_out_ = true; }

 private:
  std::uint64_t held_dropped() const { return events_ ? events_->datagrams_held_dropped() : 0; }

  std::weak_ptr<RoomHandle> room_;
  std::shared_ptr<common::quic::Connection> connection_;
  std::shared_ptr<common::RoomWriter> writer_;  // the room stream's, with its ledger of calls
  std::shared_ptr<common::SessionEvents> events_;  // its arriving datagrams held for the room
  std::shared_ptr<SocketSenders> senders_;          // its reliable sockets, with their message ledgers
  common::quic::ConnectionStats at_start_;  // the connection's dropped datagrams counted on the room so far
  std::uint64_t held_dropped_at_start_ = 0;
  std::uint64_t shown_ = 0;   // the share of unacknowledged bytes shown on the room
  bool settled_ = true;
  bool timed_out_ = false;
};

}  // namespace

asio::awaitable<DrainOutcome> drain_room_connection(std::shared_ptr<RoomConnection> room,
                                                    std::weak_ptr<RoomHandle> handle) {
  const auto& connection = room->connection();
  Tally tally(std::move(handle), connection, room->writer, room->events, room->senders);
  if (connection->is_closed()) co_return DrainOutcome{};
  // Every call was flushed whole by send_call: the finish follows the last one.
  if (room->writer) room->writer->writer.reset();
  auto senders = room->senders->live();
  for (auto& outbox : senders) outbox->close_queue();

  const auto start = std::chrono::steady_clock::now();
  DrainOutcome outcome;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    std::erase_if(senders, [](const std::shared_ptr<common::SocketOutbox>& o) { return o->closed(); });
    if (connection->is_closed()) co_return outcome;  // the last figures seen, or settled when none were
    if (senders.empty() && connection->sends_settled()) {
      tally.show(0, true);
      // Voice in flight is waited for too (within the same bound), so that the room's books tell what the
      // server acknowledged rather than count as lost what the close cut short.
      if (connection->stats().datagrams_in_flight == 0) co_return DrainOutcome{};
      outcome = DrainOutcome{};
    } else {
      outcome.settled = false;
      outcome.unacknowledged = connection->send_buffered();
      for (const auto& outbox : senders) outcome.unacknowledged += outbox->queued_bytes();
      tally.show(outcome.unacknowledged, false);
    }
    // While bytes wait and the server is not known to be gone, the drain goes on to its limit: silence
    // from the server may be loss, and its acknowledgements come with the next probe that gets through.
    if (std::chrono::steady_clock::now() - start >= kDrainLimit) {
      outcome.timed_out = !outcome.settled;
      if (outcome.timed_out) tally.timed_out();
      co_return outcome;
    }
    tick.expires_after(kDrainTick);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

namespace {

// Counts a drain as running on its room from its start until its figures are told, also when its task is
// destroyed unfinished.
class RunningDrain {
 public:
  explicit RunningDrain(std::weak_ptr<RoomHandle> room) : room_(std::move(room)) {
    if (auto r = room_.lock()) r->drain_started();
  }
  RunningDrain(RunningDrain&& other) noexcept : room_(std::exchange(other.room_, {})) {}
  RunningDrain(const RunningDrain&) = delete;
  RunningDrain& operator=(const RunningDrain&) = delete;
  RunningDrain& operator=(RunningDrain&&) = delete;
  ~RunningDrain() { told(); }
  // The drain's figures are on the room.
  void told() {
    if (auto r = std::exchange(room_, {}).lock()) r->drain_ended();
  }

 private:
  std::weak_ptr<RoomHandle> room_;
};

asio::awaitable<void> run_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold,
                                std::weak_ptr<RoomHandle> room, RunningDrain running) {
  co_await drain_room_connection(connection, std::move(room));
  running.told();
  // The last copy of the connection goes here, and its lease closes it with "bye"; the hold goes after.
  connection.reset();
  hold.reset();
}

}  // namespace

void start_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold, std::weak_ptr<RoomHandle> room) {
  if (!connection) return;
  auto executor = connection->session.io->executor();
  RunningDrain running(room);
  asio::co_spawn(executor, run_drain(std::move(connection), std::move(hold), room, std::move(running)), asio::detached);
}

}  // namespace brenn::client
