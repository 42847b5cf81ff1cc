// What the room client uses of the transport: the pool with its thread and runtime, opening a room on a
// connection of its own, the session's events, datagrams and statistics, the room call writer, the
// reliable-socket writer, and the gateway's HTTP client.
//
// Every awaitable here runs on the pool's runtime (spawn the room worker there with asio::co_spawn on
// pool->runtime()->context()). Pass awaitables' arguments as named values, never as temporaries built in
// the co_await expression (`co_await send_call(room, Ping{1})`): g++ 12 destroys such temporaries twice.
// Likewise avoid structured bindings inside coroutines.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/common/buffer_chain.hpp"
#include "brenn/common/http/client.hpp"
#include "brenn/common/quic/connection.hpp"
#include "brenn/common/records/records.hpp"
#include "brenn/common/room/session_events.hpp"
#include "brenn/common/room/streams.hpp"

namespace brenn::client {

// ---- pool -------------------------------------------------------------------------------------------------
using PoolHandle = std::shared_ptr<ConnectionPool>;
using WeakPoolHandle = std::weak_ptr<ConnectionPool>;

inline base::Result<PoolHandle, common::quic::IoError> start_pool() { return ConnectionPool::start_pool(); }
// Closes every pooled connection with "bye" and stops the pool thread. Call from a Python thread.
inline void shutdown_pool(const PoolHandle& pool) { pool->shutdown(); }

// ---- rooms and sessions -----------------------------------------------------------------------------------
// open_room(pool, server_uri, connect options, hello) -> RoomConnection or PoolError: see open_room.hpp.
// PoolError::is<PoolError::OpenRoomRejected>() tells a refused room apart; otherwise use display().

using common::MessageEvent;    // one MessagePack value from the room stream
using common::SessionEvent;
using common::SocketStreamEvent;  // session id, HelloSocket, reader standing after the hello
// room.events->next(): the next SessionEvent; nothing means the connection is gone.
// room.events->set_datagram_sink(f): f takes the bytes of each QUIC datagram, session prefix included.

// Writes one call on the room stream; the error's display() is what the room reports.
inline asio::awaitable<base::VoidResult<common::StreamWriteError>> send_call(const RoomConnection& room,
                                                                             common::records::Call call) {
  return common::send_call(*room.writer, std::move(call));
}

// Sends one QUIC datagram (the bytes as given, session prefix included). Any thread.
inline base::VoidResult<common::quic::SendDatagramError> session_send_datagram(const RoomConnection& room,
                                                                               std::span<const std::uint8_t> bytes) {
  return room.connection()->send_datagram(bytes);
}

// The largest datagram payload the connection accepts now; nothing when the peer takes none. Any thread.
inline std::optional<std::size_t> session_max_datagram_size(const RoomConnection& room) {
  return room.connection()->max_datagram_size();
}

// The session prefix of every datagram is the session id written with common::write_varint.
using common::write_varint;

// Statistics of the session's QUIC connection. Any thread.
inline common::quic::ConnectionStats connection_stats(const RoomConnection& room) {
  return room.connection()->stats();
}

// ---- reliable sockets -------------------------------------------------------------------------------------
// The room client makes a SocketOutbox with the socket's HelloSocket, starts its writer on the pool's
// runtime on the first send, queues messages with outbox->send() (which counts queued_bytes()), fills the
// session slot with outbox->set_session(room.session) once the room is connected, and closes the queue
// with close_queue(). on_closed() callbacks run when the socket ends.
using common::SocketOutbox;
inline void start_socket_writer(const PoolHandle& pool, std::shared_ptr<SocketOutbox> outbox) {
  common::start_socket_writer(pool->runtime(), std::move(outbox));
}

// ---- the gateway's HTTP client ----------------------------------------------------------------------------
// The process-wide client (http_client(), none until built), build_http_client(user agent) and requests
// through HttpClient; their errors' display() is what the room reports.
using common::http::build_http_client;
using common::http::http_client;
using common::http::HttpClient;
using common::http::HttpError;
using common::http::HttpRequest;
using common::http::HttpResponse;

}  // namespace brenn::client
