// The end of a room's connection: what the room handed it leaves before the connection closes.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"

namespace brenn::client {

struct RoomConnection;
class RoomHandle;

// A drain ends when everything is delivered, when the connection ends (its server is known to be gone:
// port-unreachable answers or the idle time-out), and at the latest after kDrainLimit. A quiet server is
// waited for: under loss the acknowledgements of the last bytes may take several PTOs.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// How a drain ended.
struct DrainOutcome {
  bool settled = true;     // everything written was acknowledged and every finish sent
  bool timed_out = false;  // the limit ended it
  // Bytes still unacknowledged by the transport or not yet written to it by a socket when it ended
  // unsettled (as last seen, when the connection had ended).
  std::uint64_t unacknowledged = 0;
};

// Finishes the room stream after the last call, lets the reliable sockets on the connection write out
// what they were given and finish their streams, and waits until every byte written is acknowledged and
// every finish sent, within the limits above. The connection itself is left to the caller. What the drain
// still waits for is kept up to date on the room (RoomHandle::ended_sends, which dump() shows) at every
// look, and stays there when it ends unsettled, with a warning logged; also when its task is destroyed
// unfinished (the pool's runtime stopped). So are the datagrams the connection dropped unsent. Runtime
// thread.
asio::awaitable<DrainOutcome> drain_room_connection(std::shared_ptr<RoomConnection> connection,
                                                    std::weak_ptr<RoomHandle> room);

// Runs drain_room_connection as a task of the connection's runtime and then lets the connection go, so
// that its lease closes it with "bye". The task holds `hold` (the pool's shutdown waits for it). Runtime
// thread.
void start_drain(std::shared_ptr<RoomConnection> connection, ShutdownGate::Hold hold, std::weak_ptr<RoomHandle> room);

}  // namespace brenn::client
