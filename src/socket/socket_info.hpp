// JorvSocketInfo: a snapshot of one socket's state.
#pragma once

#include <cstdint>

#include "src/frame/convert.hpp"
#include "src/frame/enums.hpp"

namespace jorv {

struct SocketInfoRecord {
  std::uint64_t unsent_bytes = 0;  // queued on a reliable socket and not yet written; 0 when unreliable
  std::uint64_t messages_unacknowledged_at_loss = 0;  // its last messages its connection's end cut off
  std::uint32_t remote_peer_id = 0;
  std::int32_t priority = 0;
  std::int32_t label = 0;
  brenn::client::SocketKind kind = brenn::client::SocketKind::Reliable;
  bool is_inbound = false;
};

JORV_NATIVE_CLASS(SocketInfoRecord, SocketInfo);

}  // namespace jorv
