// Opening a room on a connection of its own: the WebTransport session, the room stream with its hello and
// the server's answer, and the pool's table entry of the attempt.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/thread_annotations.hpp"
#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/common/quic/connect.hpp"
#include "brenn/common/quic/errors.hpp"
#include "brenn/common/records/records.hpp"
#include "brenn/common/room/session_events.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {

// Why a room could not be opened.
struct PoolError {
  struct Connect { common::quic::ConnectError error; };
  struct OpenBiDi { common::quic::BiStreamError error; };
  struct InvalidServerHello { std::string text; };
  struct OpenRoomRejected { std::string message; };  // "open room was rejected: {}"
  struct Closed {};                                  // "connection pool is closed"
  using Variant = std::variant<Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed>;
  Variant value;

  template <class T>
  PoolError(T v) : value(std::move(v)) {}  // NOLINT: each variant converts implicitly

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  std::string display() const;
  std::string debug() const;
};

// One attempt's hold on the network: when its last holder lets go (the room's connection has ended, or
// the attempt failed or was given up) the attempt's session task is aborted, its connection closed with
// code 0 and "bye" and its entry removed from the pool's table, on the pool's thread. Nothing of an
// attempt stays open after that; a pool that has stopped has taken all of it down already.
class AttemptLease {
 public:
  AttemptLease(std::shared_ptr<common::runtime::Runtime> runtime, std::function<void()> end)
      : runtime_(std::move(runtime)), end_(std::move(end)) {}
  ~AttemptLease();
  AttemptLease(const AttemptLease&) = delete;
  AttemptLease& operator=(const AttemptLease&) = delete;

 private:
  std::shared_ptr<common::runtime::Runtime> runtime_;
  std::function<void()> end_;
};

// The senders of the reliable sockets that write on one room connection, so that the connection's end can
// let them finish first. Any thread.
class SocketSenders {
 public:
  void add(const std::shared_ptr<common::SocketOutbox>& outbox);
  // The senders that are still there.
  std::vector<std::shared_ptr<common::SocketOutbox>> live() const;
  // The message ledgers of every socket that was on the connection, gone ones too.
  std::vector<std::shared_ptr<common::SocketMessageLedger>> ledgers() const;

 private:
  mutable base::Mutex mutex_;
  std::vector<std::weak_ptr<common::SocketOutbox>> outboxes_ JORV_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<common::SocketMessageLedger>> ledgers_ JORV_GUARDED_BY(mutex_);
};

// A room opened on its own connection. Copies share the attempt's lease.
struct RoomConnection {
  std::uint32_t attempt = 0;
  std::string server_address;
  common::h3::Session session;
  std::shared_ptr<common::RoomWriter> writer;             // the room stream's sending side
  std::shared_ptr<common::SessionEvents> events;      // room messages, datagrams, socket streams
  std::shared_ptr<AttemptLease> lease;                    // closes the connection with the last copy
  std::shared_ptr<SocketSenders> senders = std::make_shared<SocketSenders>();  // reliable sockets on it

  const std::shared_ptr<common::quic::Connection>& connection() const { return session.connection(); }
  std::uint64_t session_id() const { return session.session_id; }
};

// The stream header of a WebTransport bidirectional stream of a session (0x40 0x41 and the id).
common::ByteBuffer bidi_stream_header(std::uint64_t session_id);
// The stream header of a WebTransport unidirectional stream of a session (0x40 0x54 and the id).
common::ByteBuffer uni_stream_header(std::uint64_t session_id);

// Opens a new connection to the server and the room on it. Runs on the pool's runtime; may be dropped
// at any point: whatever the attempt has opened by then is closed and its table entry removed. Holds
// `pool` only until the attempt is in its table: a pool that ends meanwhile fails the attempt (closed).
asio::awaitable<base::Result<RoomConnection, PoolError>> open_room(std::shared_ptr<ConnectionPool> pool,
                                                                   std::string server_uri,
                                                                   std::optional<common::quic::ConnectOptions> options,
                                                                   common::records::HelloRoom hello);

}  // namespace brenn::client
