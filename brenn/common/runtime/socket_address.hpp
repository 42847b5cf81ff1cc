// An address of a UDP peer or of our own end, as the socket calls take it.
#pragma once

#include <sys/socket.h>

namespace brenn::common::runtime {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

}  // namespace brenn::common::runtime
