/*
 * Implements the connection's UDP socket with Linux system calls. open creates a non-blocking
 * datagram socket of the remote's family, forbids fragmentation, connects it and records the local
 * address that the system chose. receive drains up to kReadBatch datagrams per call into scratch
 * space the caller owns, and send writes one packet at a time. A send that finds the buffer full
 * keeps a copy and sets the blocked flag, and both stay in place until take_pending hands the copy
 * back.
 */
#include "brenn/common/quic/udp_socket.hpp"

#include <netinet/in.h>

#include <cerrno>

namespace brenn::common::quic {

base::Result<std::unique_ptr<UdpSocket>, ConnectError> UdpSocket::open(const SocketAddress& remote) {
  std::unique_ptr<UdpSocket> s(new UdpSocket());
  // Reads errno only when it is called, so it has to run right after the failing call, before
  // anything else can overwrite errno.
  const auto io_error = [] { return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(errno)}}}; };
  const bool v6 = remote.get()->sa_family == AF_INET6;
  s->fd_ = OwnedFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = s->fd_.get();
  if (fd < 0) return io_error();
  // Don't fragment: a path-MTU probe that is too large for the path must be lost, not split. (The two
  // constants are equal on Linux; each family keeps its own name.)
  int mode = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;  // NOLINT(bugprone-branch-clone)
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
  }
  // Connecting a datagram socket sends nothing; it fixes the peer, so send needs no address. A
  // missing route to the remote is reported as Unreachable rather than as a plain I/O error.
  if (::connect(fd, remote.get(), remote.length) != 0) {
    int err = errno;
    if (err == ENETUNREACH || err == EHOSTUNREACH) return base::Err{ConnectError{ConnectError::Unreachable{}}};
    return base::Err{ConnectError{ConnectError::IO{IoError::from_errno(err)}}};
  }
  // getsockname takes the length in and hands it back: on entry it must hold the size of the
  // buffer, and on return it holds the real size of the address.
  s->local_.length = sizeof s->local_.storage;
  if (::getsockname(fd, s->local_.get(), &s->local_.length) != 0) return io_error();
  return s;
}

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> scratch,
                                       std::array<std::span<const std::uint8_t>, kReadBatch>& packets) {
  // Several packets per call, each into a slot of the scratch space that holds any UDP payload.
  std::array<iovec, kReadBatch> slots{};
  std::array<mmsghdr, kReadBatch> messages{};
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    // Slot i starts at byte i * kMaxPayload of scratch, so the third datagram lands at byte
    // 131072.
    slots[i] = iovec{scratch.data() + i * kMaxPayload, kMaxPayload};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd_.get(), messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) return Received{0, errno};
  // Entries at index n and beyond keep whatever they held before; only the first count entries are
  // this call's packets.
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    packets[i] = {scratch.data() + i * kMaxPayload, messages[i].msg_len};
  }
  return Received{static_cast<std::size_t>(n), 0};
}

UdpSocket::Sent UdpSocket::send(std::span<const std::uint8_t> packet) {
  ssize_t n = ::send(fd_.get(), packet.data(), packet.size(), MSG_DONTWAIT);
  if (n >= 0) return Sent::Sent;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The packet is copied so that it outlives the caller's buffer until take_pending hands it
    // back.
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

void UdpSocket::close() { fd_.reset(); }

}  // namespace brenn::common::quic
