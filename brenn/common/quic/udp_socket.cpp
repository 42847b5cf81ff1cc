#include "brenn/common/quic/udp_socket.hpp"

#include <netinet/in.h>

#include <cerrno>

namespace brenn::common::quic {

base::Result<std::unique_ptr<UdpSocket>, ConnectError> UdpSocket::open(asio::io_context& context,
                                                                       const SocketAddress& remote) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(context));
  asio::ip::udp::socket& socket = s->socket_;
  asio::error_code ec;
  bool v6 = remote.get()->sa_family == AF_INET6;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) {
    // Don't fragment: a path-MTU probe that is too large for the path must be lost, not split. (The two
    // constants are equal on Linux; each family keeps its own name.)
    int mode = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;  // NOLINT(bugprone-branch-clone)
    if (v6) {
      ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
    } else {
      ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
    }
  }
  if (ec) return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(ec.value())}}};
  if (::connect(socket.native_handle(), remote.get(), remote.length) != 0) {
    int err = errno;
    if (err == ENETUNREACH || err == EHOSTUNREACH) return base::Err{ConnectError{ConnectError::Unreachable{}}};
    return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(err)}}};
  }
  s->local_.length = sizeof s->local_.storage;
  if (::getsockname(socket.native_handle(), s->local_.get(), &s->local_.length) != 0) {
    return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(errno)}}};
  }
  return s;
}

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> scratch,
                                       std::array<std::span<const std::uint8_t>, kReadBatch>& packets) {
  // Several packets per call, each into a slot of the scratch space that holds any UDP payload.
  std::array<iovec, kReadBatch> slots{};
  std::array<mmsghdr, kReadBatch> messages{};
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    slots[i] = iovec{scratch.data() + i * kMaxPayload, kMaxPayload};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(socket_.native_handle(), messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) return Received{0, errno};
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    packets[i] = {scratch.data() + i * kMaxPayload, messages[i].msg_len};
  }
  return Received{static_cast<std::size_t>(n), 0};
}

UdpSocket::Sent UdpSocket::send(std::span<const std::uint8_t> packet) {
  ssize_t n = ::send(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT);
  if (n >= 0) return Sent::Sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    pending_.assign(packet.begin(), packet.end());
    blocked_ = true;
    return Sent::Blocked;
  }
  return errno == ECONNREFUSED ? Sent::Refused : Sent::Lost;
}

std::vector<std::uint8_t> UdpSocket::take_pending() {
  blocked_ = false;
  std::vector<std::uint8_t> p;
  p.swap(pending_);
  return p;
}

void UdpSocket::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace brenn::common::quic
