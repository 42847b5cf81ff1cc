// The end of a room's connection: what the room handed it leaves before the connection closes.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"

namespace brenn::client {

struct RoomConnection;

// A drain ends at the latest after kDrainLimit, and earlier once nothing has come from the server for the
// quiet time: kDrainQuietRoundTrips round trips, at least kDrainQuietMin (enough for a lost packet to be
// sent again a few times). A server that has gone away is not waited for.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};
inline constexpr std::chrono::milliseconds kDrainQuietMin{250};
inline constexpr int kDrainQuietRoundTrips = 8;

// Finishes the room stream after the last call, lets the reliable sockets on the connection write out
// what they were given and finish their streams, and waits until every byte written is acknowledged and
// every finish sent, within the limits above. The connection itself is left to the caller. Runtime thread.
asio::awaitable<void> drain_room_connection(std::shared_ptr<RoomConnection> connection);

// Runs drain_room_connection as a task of the connection's runtime and then lets the connection go, so
// that its lease closes it with "bye". The task holds `hold` (the pool's shutdown waits for it). Runtime
// thread.
void start_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold);

}  // namespace brenn::client
