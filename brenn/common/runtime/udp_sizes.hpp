// The sizes of the UDP payloads the runtime's sockets carry; the transport's settings are drawn from them.
#pragma once

#include <cstddef>

namespace brenn::common::runtime {

// The largest UDP payload the client sends (the transport's largest packet).
inline constexpr std::size_t kMaxSendPayload = 1452;
// The largest UDP payload the client takes (its max_udp_payload_size): a 1500-byte Ethernet frame's over
// IPv4. A server may send no larger packet, so this is all a receive buffer needs to hold.
inline constexpr std::size_t kMaxReceivePayload = 1472;

}  // namespace brenn::common::runtime
