// The delivery guarantee of a socket between two peers of a room.
#pragma once

#include <cstdint>

#include "base/enum_table.hpp"

namespace brenn::client {

#define BRENN_SOCKET_KINDS(X)                                     \
  X(Reliable, 0, "Ordered and retransmitted over a QUIC stream.") \
  X(Unreliable, 1, "Fire and forget in datagrams.")
BASE_ENUM(SocketKind, std::uint8_t, BRENN_SOCKET_KINDS)

}  // namespace brenn::client
