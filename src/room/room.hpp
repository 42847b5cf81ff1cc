// JorvRoom: the Python handle of one room, and its construction by JorvConnectionPool.join_room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brenn/client_lib/connection_pool/connection_pool.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/records/records.hpp"
#include "mirk/crypto/room_crypto.hpp"
#include "src/frame/enums.hpp"
#include "src/room/call_order.hpp"
#include "src/room/records.hpp"
#include "src/socket/socket.hpp"

namespace jorv {

// What a cipher reaches of its room through the process-wide map: the room's commands (weakly) and its
// message stream, which it joins without keeping it open: the stream ends with the room.
class RoomLinkImpl final : public mirk::crypto::RoomLink {
 public:
  RoomLinkImpl(std::weak_ptr<brenn::client::RoomHandle> room, channels::QueueSideSender<RoomMessage> messages)
      : room_(std::move(room)), messages_(std::move(messages)) {}
  void request_user_data_resend() override;
  void push_message(std::vector<std::uint8_t> packed) override;

 private:
  std::weak_ptr<brenn::client::RoomHandle> room_;
  channels::QueueSideSender<RoomMessage> messages_;
};

// Everything a JorvRoom owns. Releasing it unregisters the cipher, closes the room and lets go of the rest.
struct RoomCore {
  std::shared_ptr<brenn::client::RoomHandle> handle;
  // The program's commands go to `handle` through it: in the order they were made, a big call packed
  // elsewhere included.
  std::shared_ptr<CallOrder> order = std::make_shared<CallOrder>();
  std::shared_ptr<channels::WatchState<JoinState>> join;
  std::shared_ptr<DatagramQueue> datagrams;
  std::shared_ptr<MessageQueue> messages;
  std::shared_ptr<SocketMessageQueue> sockets;
  std::shared_ptr<mirk::crypto::RoomCrypto> crypto;
  std::shared_ptr<RoomLinkImpl> link;
  std::uint64_t cipher_id = 0;
  std::optional<std::string> gateway;
  std::atomic<std::uint32_t> next_port{0};

  // Closes the room: the worker is told, and the join state reads closed at once, with the text of a
  // close() or, when `released`, of the room object's release.
  void close(bool released = false) const;

  RoomCore() = default;
  RoomCore(const RoomCore&) = delete;
  RoomCore& operator=(const RoomCore&) = delete;
  ~RoomCore();
};

struct RoomObject {
  std::shared_ptr<RoomCore> core;
};

JORV_NATIVE_CLASS(RoomObject, Room);

// Creates the room: channels, the cipher binding, the filter, the event bridge and the worker on the pool.
// Fails with "cipher is already bound to another room" or the encryption error's text.
PyResult<RoomObject> create_room(const std::shared_ptr<brenn::client::ConnectionPool>& pool, brenn::common::records::HelloRoom hello,
                                 std::string gateway, std::shared_ptr<mirk::crypto::CipherState> cipher);

}  // namespace jorv
