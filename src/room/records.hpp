// The values the room bridge hands to Python: the join state that JorvRoom.joined() waits on, received
// datagrams (JorvDatagram), room messages as JSON text, and connection statistics (JorvConnectionStats).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/frame/convert.hpp"
#include "src/network/channels.hpp"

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
};

// One received voice or position datagram: the bytes as received (session prefix included, a sealed
// voice body already opened), ready for JorvDecoder.push.
struct DatagramRecord {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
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

// A room message: the UTF-8 bytes of one JSON value.
using MessageText = std::vector<std::uint8_t>;

// What a queued item holds in memory, as the room's bounds on unread items count it: its own size and
// what it owns (the allocator's share of a heap block is taken as 16 bytes).
inline std::size_t queued_size(const MessageText& text) { return sizeof(text) + text.capacity() + 16; }

using MessageQueue = network::QueueReceiver<MessageText>;
using DatagramQueue = network::QueueReceiver<DatagramRecord>;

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

// The Python value of a room message: a dict (keys in ascending order) for a JSON object, and so on.
// Fails with "invalid rpc format: {}" or the conversion-failure text.
PyResult<Ref> message_to_py(const MessageText& text);

}  // namespace jorv
