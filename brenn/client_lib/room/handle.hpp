// The shared object of one room (RoomHandle): what survives a reconnect (the join record with the latest
// token, user data, channel masks and positions), the current connection with its socket table, the
// event sink, the command channel to the room's worker and the reconnect back-off state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/client_lib/downstream.hpp"
#include "brenn/client_lib/room/error.hpp"
#include "brenn/client_lib/room/events.hpp"
#include "brenn/client_lib/room/socket_kind.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/records/records.hpp"
#include "brenn/common/token/claims.hpp"

namespace brenn::client {

class ConnectionPool;
struct RoomConnection;

inline constexpr const char* kRoomLogTarget = "brenn_client_lib::room";
inline constexpr const char* kWorkerLogTarget = "brenn_client_lib::room::worker";
inline constexpr const char* kFilterLogTarget = "brenn_client_lib::room::filter";
inline constexpr const char* kConnectLogTarget = "brenn_client_lib::connect";
inline constexpr const char* kGatewayLogTarget = "brenn_client_lib::gateway";

// The join record sent on every (re)connect. Positions are kept sorted by channel, one per channel.
using RoomState = common::records::HelloRoom;

struct RoomCommand {
  struct Rpc { std::vector<std::uint8_t> json; };  // one application call as JSON text, unparsed
  // One application call its sender has already read (and checked), so the worker need not read it again.
  struct ReadRpc { common::records::Call call; };
  struct ResendUserData {};
  struct Close {};
  struct Release {};  // as Close, for a room the program released rather than closed
  std::variant<Rpc, ReadRpc, ResendUserData, Close, Release> value;
};

// Unbounded, many senders (any thread), one receiver (the worker on the pool thread). The receiver sees
// the channel closed once every sender is gone (close_sending); senders see it closed once the receiver
// is gone (close_receiving).
class CommandChannel {
 public:
  // Queues the command; false (command dropped) once the receiver is gone. Never blocks.
  bool send(RoomCommand command);
  // The next command, or nothing: with `closed` set when every sender is gone and nothing is queued.
  struct Received {
    std::optional<RoomCommand> command;
    bool closed = false;
  };
  Received try_receive();
  // The receiver's wake-up: called (from any thread) after a send that found the queue empty, and on
  // close_sending. The receiver takes until try_receive has nothing before it waits for the next one.
  void set_waker(std::function<void()> waker);
  void close_sending();
  // The receiver is gone: the commands still queued are dropped, the application's calls among them counted.
  void close_receiving();
  bool receiver_closed() const;
  // The application's calls close_receiving dropped, and those refused after it. Any thread.
  std::uint64_t calls_dropped() const { return calls_dropped_.load(std::memory_order_relaxed); }

 private:
  // Never held while the waker runs: the waker may take locks of its own.
  mutable base::Mutex mutex_;
  std::deque<RoomCommand> queue_ JORV_GUARDED_BY(mutex_);
  // What the receiver took out of queue_ in one go and hands out one by one without the lock: a burst of
  // calls queued by the program costs the lock once per turn of the pool, not once per call (each taking
  // of it while the program's thread queues the next call is a system call on both sides). Receiver only.
  std::deque<RoomCommand> taken_;
  // The receiver holds commands in taken_: it takes the lock again before it waits, so a send that finds
  // queue_ empty need not wake it.
  bool receiver_holds_ JORV_GUARDED_BY(mutex_) = false;
  std::atomic<std::uint64_t> calls_dropped_{0};
  bool senders_gone_ JORV_GUARDED_BY(mutex_) = false;
  bool receiver_gone_ JORV_GUARDED_BY(mutex_) = false;
  std::function<void()> waker_ JORV_GUARDED_BY(mutex_);
};

// The room's current connection: not present until the worker publishes its session; replaced by a fresh
// cell when the connection ends, so holders of the old cell see that their connection is gone.
class ConnectionCell {
 public:
  bool present() const { return present_.load(std::memory_order_acquire); }
  // The session of the connection, or nothing while not present.
  std::shared_ptr<RoomConnection> session() const;
  void publish(std::shared_ptr<RoomConnection> session);
  // Runs fn with the session once it is published (at once when it already is).
  void on_publish(std::function<void(const std::shared_ptr<RoomConnection>&)> fn);
  // The connection has ended: lets go of the session (whose last release closes the connection) and of
  // the waiting callbacks. Holders of the cell see no session from now on.
  void retire();

 private:
  // Taken under the room's connection mutex (RoomHandle reads the session of its current cell), never the
  // other way round; never held while a waiting callback runs or the session is let go.
  mutable base::Mutex mutex_;
  std::shared_ptr<RoomConnection> session_ JORV_GUARDED_BY(mutex_);
  std::vector<std::function<void(const std::shared_ptr<RoomConnection>&)>> on_publish_ JORV_GUARDED_BY(mutex_);
  std::atomic<bool> present_{false};
};

using SocketKey = std::pair<SocketKind, std::uint64_t>;
using SocketTable = std::map<SocketKey, std::shared_ptr<SocketHandle>>;

struct Backoff {
  std::uint64_t level = 0;
  std::chrono::steady_clock::time_point last_attempt;
};

// What the room's ended connections left unsent: bytes their drains still wait for or gave up on (each
// drain keeps its share up to date as it goes: Drain in drain.cpp), datagrams dropped for waiting too
// long to be sent or otherwise unsent, and the application's calls a connection ended without the server
// acknowledging them; and what the room took from the application but had no connection for (while it connects or
// reconnects, or once it has ended): calls it discarded, and datagrams that no connection took or that an
// ended connection dropped unsent. Also the fates of the datagrams the ended connections sent
// (acknowledged, lost), the reliable socket messages they ended without the peer acknowledging them whole,
// and the arriving datagrams they dropped before the room took them. Any thread.
class EndedSends {
 public:
  // A drain's share of unacknowledged bytes went from `from` to `to`.
  void unacknowledged(std::uint64_t from, std::uint64_t to) {
    unacknowledged_.fetch_add(to - from, std::memory_order_relaxed);  // wraps back when to < from
  }
  void datagrams_expired(std::uint64_t n) { datagrams_expired_.fetch_add(n, std::memory_order_relaxed); }
  void datagrams_unsent(std::uint64_t n) { datagrams_unsent_.fetch_add(n, std::memory_order_relaxed); }
  void calls_unacknowledged(std::uint64_t n) { calls_unacknowledged_.fetch_add(n, std::memory_order_relaxed); }
  void calls_discarded(std::uint64_t n) { calls_discarded_.fetch_add(n, std::memory_order_relaxed); }
  void datagrams_discarded(std::uint64_t n) { datagrams_discarded_.fetch_add(n, std::memory_order_relaxed); }
  void datagrams_acknowledged(std::uint64_t n) { datagrams_acknowledged_.fetch_add(n, std::memory_order_relaxed); }
  void datagrams_lost(std::uint64_t n) { datagrams_lost_.fetch_add(n, std::memory_order_relaxed); }
  void datagrams_held_dropped(std::uint64_t n) { datagrams_held_dropped_.fetch_add(n, std::memory_order_relaxed); }
  void socket_messages_unacknowledged(std::uint64_t n) {
    socket_messages_unacknowledged_.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t unacknowledged() const { return unacknowledged_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_expired() const { return datagrams_expired_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_unsent() const { return datagrams_unsent_.load(std::memory_order_relaxed); }
  std::uint64_t calls_unacknowledged() const { return calls_unacknowledged_.load(std::memory_order_relaxed); }
  std::uint64_t calls_discarded() const { return calls_discarded_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_discarded() const { return datagrams_discarded_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_acknowledged() const { return datagrams_acknowledged_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_lost() const { return datagrams_lost_.load(std::memory_order_relaxed); }
  std::uint64_t datagrams_held_dropped() const { return datagrams_held_dropped_.load(std::memory_order_relaxed); }
  std::uint64_t socket_messages_unacknowledged() const {
    return socket_messages_unacknowledged_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> unacknowledged_{0};
  std::atomic<std::uint64_t> datagrams_expired_{0};
  std::atomic<std::uint64_t> datagrams_unsent_{0};
  std::atomic<std::uint64_t> calls_unacknowledged_{0};
  std::atomic<std::uint64_t> calls_discarded_{0};
  std::atomic<std::uint64_t> datagrams_discarded_{0};
  std::atomic<std::uint64_t> datagrams_acknowledged_{0};
  std::atomic<std::uint64_t> datagrams_lost_{0};
  std::atomic<std::uint64_t> datagrams_held_dropped_{0};
  std::atomic<std::uint64_t> socket_messages_unacknowledged_{0};
};

// The largest datagram, session prefix included, that a room carries on this connection: what its server
// takes (its max_datagram_frame_size, within the path's packets) and can forward to every other peer
// (datagram::kRoomDatagramLimit).
std::size_t datagram_limit(const RoomConnection& session);

struct DatagramTooLarge {
  std::size_t limit = 0;  // the largest datagram taken, prefix included
};

// Arriving datagrams a room dropped. Counted on the room's worker, read on any thread.
class DroppedArrivals {
 public:
  // One the reader refused. The number dropped since the last warning when one is due (the first, then at
  // most one a second): a peer sending them in a stream must not flood the log.
  std::optional<std::uint64_t> count_invalid(std::chrono::steady_clock::time_point now);
  void socket_message() { socket_messages_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t invalid() const { return invalid_.load(std::memory_order_relaxed); }
  std::uint64_t socket_messages() const { return socket_messages_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> invalid_{0};
  std::atomic<std::uint64_t> socket_messages_{0};
  // The worker's own.
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::uint64_t invalid_at_warning_ = 0;
};

class RoomHandle : public std::enable_shared_from_this<RoomHandle> {
 public:
  RoomHandle(std::optional<std::string> gateway, std::weak_ptr<ConnectionPool> pool,
             std::shared_ptr<CommandChannel> commands, RoomState state, std::shared_ptr<Downstream> downstream,
             std::uint32_t id);
  // Closes the sending side of the command channel: the worker ends with "room has been abandoned".
  ~RoomHandle();
  RoomHandle(const RoomHandle&) = delete;
  RoomHandle& operator=(const RoomHandle&) = delete;

  const std::optional<std::string>& gateway() const { return gateway_; }
  const std::weak_ptr<ConnectionPool>& pool() const { return pool_; }
  std::uint32_t id() const { return id_; }
  const std::shared_ptr<Downstream>& downstream() const { return downstream_; }

  // Commands (any thread). Dropped once the program has closed the room or the worker has ended: the
  // application's calls are counted as discarded (calls_discarded), at once.
  void send_command(RoomCommand command);
  // The program closes the room: from the moment these return, every send is refused or counted at once
  // (closing()), whatever the worker and the connection's drain do meanwhile.
  void close_room() {
    mark_closing();
    send_command({RoomCommand::Close{}});
  }
  void release_room() {
    mark_closing();
    send_command({RoomCommand::Release{}});
  }
  // The close alone, for a caller that sends its Close or Release behind commands it still holds.
  void mark_closing() { closing_.store(true, std::memory_order_release); }
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // A command the program made before it closed the room, held back until a call made ahead of it was
  // packed: it goes to the worker as it would have before the close (the drain sends it), not counted.
  void send_command_made_before_close(RoomCommand command) { commands_->send(std::move(command)); }
  void request_user_data_resend() { send_command({RoomCommand::ResendUserData{}}); }
  void send_rpc_bytes(std::vector<std::uint8_t> json) { send_command({RoomCommand::Rpc{std::move(json)}}); }
  void send_rpc(common::records::Call call) { send_command({RoomCommand::ReadRpc{std::move(call)}}); }
  // True once the worker has ended.
  bool is_closed() const;

  std::optional<std::uint32_t> own_peer_id() const;
  void set_own_peer_id(std::uint32_t id) { own_peer_id_.store(id, std::memory_order_release); }

  // Server events the room dropped (any thread): values that are no event (a name and a map of fields)
  // and events a handler refused.
  void count_dropped_event() { events_dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t events_dropped() const { return events_dropped_.load(std::memory_order_relaxed); }
  // Arriving datagrams the room dropped (counted on the worker, read on any thread): those the reader
  // refuses, and unreliable socket messages past the bounds of what the program has not read.
  DroppedArrivals& dropped_arrivals() { return dropped_arrivals_; }
  const DroppedArrivals& dropped_arrivals() const { return dropped_arrivals_; }

  // Holds the join record's mutex for its scope: `RoomHandle::StateLock lock(*room);`, then room->state().
  class JORV_SCOPED_CAPABILITY StateLock {
   public:
    explicit StateLock(const RoomHandle& room) JORV_ACQUIRE(room.state_mutex_) : mutex_(room.state_mutex_) {
      mutex_.lock();
    }
    ~StateLock() JORV_RELEASE() { mutex_.unlock(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    base::Mutex& mutex_;
  };
  RoomState& state() JORV_REQUIRES(state_mutex_) { return state_; }
  const RoomState& state() const JORV_REQUIRES(state_mutex_) { return state_; }

  // The text of the current session's server URI, while connected.
  std::optional<std::string> server_address() const JORV_EXCLUDES(connection_mutex_);
  std::shared_ptr<ConnectionCell> current_connection() const JORV_EXCLUDES(connection_mutex_);
  // Replaces the cell and the socket table with fresh empty ones.
  void reset_connection() JORV_EXCLUDES(connection_mutex_);
  // Sends one datagram on the current connection, recording the positions its header announces (as the
  // sender read them, `datagram::read_outgoing`) as the own positions first; dropped without a connection.
  // A datagram larger than the room carries (datagram_limit) is refused and changes nothing.
  base::VoidResult<DatagramTooLarge> send_datagram(std::span<const std::uint8_t> bytes,
                                                   std::span<const common::Position> positions)
      JORV_EXCLUDES(state_mutex_, connection_mutex_);

  // The socket table (under the connection lock).
  std::shared_ptr<SocketHandle> find_socket(const SocketKey& key) const JORV_EXCLUDES(connection_mutex_);
  // Enters the handle; an entry with the same key is replaced.
  void register_socket(const SocketKey& key, std::shared_ptr<SocketHandle> handle) JORV_EXCLUDES(connection_mutex_);
  // Enters the handle unless the key is taken; returns the entry that stands under the key afterwards.
  std::shared_ptr<SocketHandle> register_socket_if_absent(const SocketKey& key, std::shared_ptr<SocketHandle> handle)
      JORV_EXCLUDES(connection_mutex_);
  std::size_t socket_count() const JORV_EXCLUDES(connection_mutex_);

  // Records the positions of an own datagram's header as the own positions.
  void record_positions(std::span<const common::Position> positions) JORV_EXCLUDES(state_mutex_);

  // The join record of a connect attempt: the state with the given user data, without "__internal".
  common::records::HelloRoom current_hello(common::records::UserData user_data) const JORV_EXCLUDES(state_mutex_);
  // The connect options under the join parameter "__internal"; nothing when missing or unreadable.
  std::optional<common::records::ConnectOptions> connect_options() const JORV_EXCLUDES(state_mutex_);
  // Reports a status change to the event callback.
  void report_status(RoomStatus status, std::string message) const;

  // The wait before the next connect attempt, `now` and `r` as reconnect_delay takes them; moves the
  // back-off on.
  std::chrono::nanoseconds next_reconnect_delay(std::chrono::steady_clock::time_point now, float r)
      JORV_EXCLUDES(backoff_mutex_);
  EndedSends& ended_sends() { return ended_sends_; }
  const EndedSends& ended_sends() const { return ended_sends_; }
  // The application's calls the room discarded for want of a connection: the worker's (while the room
  // connected or reconnected) and the command channel's (those left when the worker ended, or made after).
  std::uint64_t calls_discarded() const { return ended_sends_.calls_discarded() + commands_->calls_dropped(); }
  // The drains of the room's connections still running (started by the worker, so counted before it
  // ends); with the worker ended and none running, the counts of ended_sends() move no more. Any thread.
  void drain_started() { drains_running_.fetch_add(1, std::memory_order_acq_rel); }
  void drain_ended() { drains_running_.fetch_sub(1, std::memory_order_acq_rel); }
  bool counts_final() const { return is_closed() && drains_running_.load(std::memory_order_acquire) == 0; }

 private:
  std::optional<std::string> gateway_;
  std::weak_ptr<ConnectionPool> pool_;
  std::shared_ptr<CommandChannel> commands_;
  // Lock order: state_mutex_, then connection_mutex_, then backoff_mutex_. No section holds two of them
  // today; the order is for the one that will. The join record is what each connection is made from and
  // what its datagrams announce, so a section needing both reads or records the state first and then
  // picks the connection it applies to (as send_datagram does, one after the other). The back-off is a
  // leaf: its section computes one delay and calls nothing. A cell's own mutex comes after
  // connection_mutex_ (the session is read from the current cell under it).
  mutable base::Mutex state_mutex_;
  RoomState state_ JORV_GUARDED_BY(state_mutex_);
  mutable base::Mutex connection_mutex_ JORV_ACQUIRED_AFTER(state_mutex_);
  std::shared_ptr<ConnectionCell> cell_ JORV_GUARDED_BY(connection_mutex_);
  SocketTable sockets_ JORV_GUARDED_BY(connection_mutex_);
  mutable base::Mutex backoff_mutex_ JORV_ACQUIRED_AFTER(connection_mutex_);
  Backoff backoff_ JORV_GUARDED_BY(backoff_mutex_);
  std::shared_ptr<Downstream> downstream_;
  std::uint32_t id_;
  std::atomic<std::uint32_t> own_peer_id_{0};
  std::atomic<std::uint64_t> events_dropped_{0};
  DroppedArrivals dropped_arrivals_;
  EndedSends ended_sends_;
  std::atomic<bool> closing_{false};
  std::atomic<int> drains_running_{0};
};

// Sorts positions by channel (stable) keeping the last one given for each channel.
void normalize_positions(std::vector<common::Position>& positions);
// Records one position as an own position: (0,0,0) removes the channel's entry, others replace or insert.
void record_own_position(std::vector<common::Position>& positions, const common::Position& p);

// Own user data for a connect or a resend: it must be binary; the filter's refusal is an error.
base::Result<common::records::UserData, RoomError> filter_own_user_data(RoomFilter& filter,
                                                                        const common::records::UserData& data);

// Whether a connect attempt goes straight to the media server named in the token.
bool can_connect_directly(const common::token::Claims& claims, std::uint64_t direct_attempts);

// Creates the room and spawns its worker on the pool's runtime; returns at once.
std::shared_ptr<RoomHandle> spawn_room(const std::shared_ptr<ConnectionPool>& pool, std::optional<std::string> gateway,
                                       common::records::HelloRoom hello, std::shared_ptr<RoomFilter> filter,
                                       std::shared_ptr<Downstream> downstream);

}  // namespace brenn::client
