// A snapshot of the statistics of a room's QUIC connection, in the form JorvConnectionStats shows.
#pragma once

#include <cstdint>
#include <optional>

#include "brenn/client_lib/room/handle.hpp"

namespace brenn::client {

struct RoomConnectionStats {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  float udp_tx_loss = 0.0f;  // lost / sent packets x 100; 0 when nothing was sent
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  float rtt = 0.0f;  // milliseconds
  std::uint64_t datagrams_expired = 0;  // dropped unsent: they waited too long
  std::uint64_t datagrams_unsent = 0;   // dropped unsent: a full send buffer, or too large for the packets
  std::uint64_t datagrams_discarded = 0;  // dropped unsent: held when the connection ended
  std::uint64_t datagrams_acknowledged = 0;  // sent, and acknowledged by the server
  std::uint64_t datagrams_lost = 0;          // sent in packets declared lost, or never acknowledged
  std::uint64_t datagrams_held_dropped = 0;  // arrived and dropped before the room took them (SessionEvents)
};

// The statistics of the cell's connection; nothing when the cell holds no connection.
std::optional<RoomConnectionStats> connection_stats(const ConnectionCell& cell);

}  // namespace brenn::client
