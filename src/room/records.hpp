// The values the room bridge hands to Python: the join state that JorvRoom.joined() waits on, received
// datagrams (JorvDatagram), room messages in their compact MessagePack form, and connection statistics
// (JorvConnectionStats).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenn/common/bytes.hpp"
#include "src/channels/channels.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

// Where a room stands: joining (initially and again on every reconnect), joined, or closed for good.
struct JoinState {
  enum class Kind : std::uint8_t { Joining, Joined, Closed };
  Kind kind = Kind::Joining;
  std::uint32_t own_peer_id = 0;  // Joined
  std::string room_id;            // Joined
  std::string customer;           // Joined
  std::string message;            // Closed: the status message, or "room closed" when that was empty

  static JoinState joining() { return {}; }
  static JoinState joined(std::uint32_t peer, std::string room, std::string customer) {
    return {Kind::Joined, peer, std::move(room), std::move(customer), {}};
  }
  static JoinState closed(std::string message) {
    return {Kind::Closed, 0, {}, {}, message.empty() ? std::string("room closed") : std::move(message)};
  }
  // Closed is for good: nothing that arrives later (a join the server confirmed as the room was being
  // closed, the worker's own closing report) changes it.
  static bool is_final(const JoinState& s) { return s.kind == Kind::Closed; }
};

// One received voice or position datagram: the bytes as received (session prefix included, a sealed
// voice body already opened), ready for JorvDecoder.push. Unsealed, they are the storage the connection
// copied them into out of the transport: the Python bytes are the only other copy.
struct DatagramRecord {
  brenn::common::Bytes bytes;
  std::uint64_t channel_mask = 0;
  std::uint32_t room_id = 0;
  std::uint32_t peer_id = 0;
  std::uint32_t ssrc_id = 0;
};

// A snapshot of a room connection's statistics.
struct ConnectionStatsRecord {
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_tx_bytes = 0;
  float udp_tx_loss = 0.0f;
  std::uint64_t udp_rx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t congestion_events = 0;
  float rtt = 0.0f;
};

struct MessageConversion;  // a large message on its way to Python objects (src/frame/conversion.hpp)

// A room message as it waits for the program: one MessagePack value (brenn::common::records::pack_value),
// bytes as bytes. A large message that a read took and gave back carries the conversion that read began.
struct RoomMessage {
  std::shared_ptr<const std::vector<std::uint8_t>> packed;
  std::shared_ptr<MessageConversion> conversion;

  static RoomMessage of(std::vector<std::uint8_t> packed) {
    return RoomMessage{std::make_shared<const std::vector<std::uint8_t>>(std::move(packed)), nullptr};
  }
  // The bytes it keeps waiting.
  std::size_t size() const { return packed ? packed->size() : 0; }
};

// Fixes the allocator's thresholds for mapping a block of its own and for trimming its heap (once for
// the process, when its first pool starts), so that big messages' blocks, and the values made from them,
// go back to the system when they are freed.
void keep_big_blocks_mapped();

// What a queued item holds in memory, as the room's bounds on unread items count it: its own size and
// what it owns (the allocator's share of a heap block, and a shared block's counts, taken as 16 bytes each).
inline std::size_t queued_size(const RoomMessage& m) {
  return sizeof(m) + (m.packed ? sizeof(std::vector<std::uint8_t>) + m.packed->capacity() + 32 : 0);
}

using MessageQueue = channels::QueueReceiver<RoomMessage>;
using DatagramQueue = channels::QueueReceiver<DatagramRecord>;

// The stream objects: each shares its room's queue receiver.
struct RpcStreamHandle {
  std::shared_ptr<MessageQueue> queue;
};
struct DatagramStreamHandle {
  std::shared_ptr<DatagramQueue> queue;
};

JORV_NATIVE_CLASS(DatagramRecord, Datagram);
JORV_NATIVE_CLASS(ConnectionStatsRecord, ConnectionStats);
JORV_NATIVE_CLASS(RpcStreamHandle, RpcStream);
JORV_NATIVE_CLASS(DatagramStreamHandle, DatagramStream);

// Messages from this size on are turned into Python objects on the conversion thread, not the loop's.
inline constexpr std::size_t kConvertElsewhereBytes = 64 * 1024;

}  // namespace jorv
