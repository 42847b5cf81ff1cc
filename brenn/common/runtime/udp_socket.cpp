#include "brenn/common/runtime/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace brenn::common::runtime {

base::Result<std::unique_ptr<UdpSocket>, int> UdpSocket::open(const SocketAddress& remote) {
  std::unique_ptr<UdpSocket> s(new UdpSocket());
  const auto io_error = [] { return base::Err{errno}; };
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
  if (::connect(fd, remote.get(), remote.length) != 0) return io_error();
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
    slots[i] = iovec{scratch.data() + i * kMaxPayload, kMaxPayload};
    messages[i].msg_hdr.msg_iov = &slots[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd_.get(), messages.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  if (n < 0) return Received{0, errno};
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    packets[i] = {scratch.data() + i * kMaxPayload, messages[i].msg_len};
  }
  return Received{static_cast<std::size_t>(n), 0};
}

namespace {

UdpSocket::Sent outcome_of(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return UdpSocket::Sent::Blocked;
  if (err == EMSGSIZE) return UdpSocket::Sent::TooLarge;
  return err == ECONNREFUSED ? UdpSocket::Sent::Refused : UdpSocket::Sent::Lost;
}

// The packets of the thread's current turn (a turn sends them, or moves them to the socket, before it
// ends), their lengths, and what became of them: one per thread, not per connection.
struct ThreadBatch {
  std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(UdpSocket::kSendBatch * UdpSocket::kSlot);
  std::array<std::uint16_t, UdpSocket::kSendBatch> lengths{};
  std::array<UdpSocket::Outcome, UdpSocket::kSendBatch> outcomes{};
};

ThreadBatch& thread_batch() {
  thread_local ThreadBatch batch;
  return batch;
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::adopt(int fd) {
  std::unique_ptr<UdpSocket> s(new UdpSocket());
  s->fd_ = OwnedFd(fd);
  // Only the kernel's UDP segments packets: other datagram sockets would send a run as one datagram.
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  int type = 0;
  socklen_t type_length = sizeof type;
  s->gso_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            (local.ss_family == AF_INET || local.ss_family == AF_INET6) &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_DGRAM;
  return s;
}

UdpSocket::Sent UdpSocket::send_alone(const iovec& packet) {
  if (::send(fd_.get(), packet.iov_base, packet.iov_len, MSG_DONTWAIT) >= 0) return Sent::Sent;
  return outcome_of(errno);
}

UdpSocket::Sent UdpSocket::send(std::span<const std::uint8_t> packet) {
  if (!blocked_) {
    const Sent sent = send_alone(iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()});
    if (sent != Sent::Blocked) return sent;
  }
  if (queued_ == kSendBatch) return Sent::Lost;
  std::array<iovec, kSendBatch> packets;
  if (pending_lengths_.empty()) keep_from(queue_iovecs(packets), 0);
  pending_.insert(pending_.end(), packet.begin(), packet.end());
  pending_lengths_.push_back(static_cast<std::uint16_t>(packet.size()));
  ++queued_;
  blocked_ = true;
  return Sent::Blocked;
}

std::span<std::uint8_t> UdpSocket::slot() { return {thread_batch().bytes.get() + queued_ * kSlot, kSlot}; }

bool UdpSocket::queue(std::size_t length) {
  thread_batch().lengths[queued_] = static_cast<std::uint16_t>(length);
  return ++queued_ == kSendBatch;
}

std::span<iovec> UdpSocket::queue_iovecs(std::array<iovec, kSendBatch>& packets) {
  if (pending_lengths_.empty()) {
    ThreadBatch& batch = thread_batch();
    for (std::size_t i = 0; i < queued_; ++i) packets[i] = iovec{batch.bytes.get() + i * kSlot, batch.lengths[i]};
  } else {
    std::size_t at = 0;
    for (std::size_t i = 0; i < queued_; ++i) {
      packets[i] = iovec{pending_.data() + at, pending_lengths_[i]};
      at += pending_lengths_[i];
    }
  }
  return {packets.data(), queued_};
}

std::span<const UdpSocket::Outcome> UdpSocket::send_queued() {
  std::array<iovec, kSendBatch> storage;
  const std::span<iovec> packets = queue_iovecs(storage);
  std::array<Outcome, kSendBatch>& outcomes = thread_batch().outcomes;
  const std::size_t done = transmit(packets, outcomes);
  if (done < queued_) {
    keep_from(packets, done);
    blocked_ = true;
  } else {
    queued_ = 0;
    blocked_ = false;
    // A full socket buffer is rare: the copies' storage is not kept.
    std::vector<std::uint8_t>().swap(pending_);
    std::vector<std::uint16_t>().swap(pending_lengths_);
  }
  return {outcomes.data(), done};
}

std::size_t UdpSocket::gso_run(std::span<const iovec> packets, std::size_t first) const {
  const std::size_t size = packets[first].iov_len;
  std::size_t n = 1;
  std::size_t total = size;
  while (first + n < packets.size() && n < kMaxGsoSegments) {
    const std::size_t next = packets[first + n].iov_len;
    if (next > size || total + next > kMaxGsoBytes) break;
    ++n;
    total += next;
    if (next < size) break;  // only the last segment may be shorter
  }
  return n;
}

std::size_t UdpSocket::transmit(std::span<iovec> packets, std::array<Outcome, kSendBatch>& outcomes) {
  struct Message {
    std::size_t first = 0;
    std::size_t count = 0;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  };
  std::array<Message, kSendBatch> parts;
  std::array<mmsghdr, kSendBatch> messages;
  std::size_t i = 0;
  bool single = false;          // the next call carries one message
  std::size_t plain_until = 0;  // the packets before this one go unsegmented
  while (i < packets.size()) {
    // The messages of the call: runs of packets the kernel segments (UDP GSO), or packets one by one.
    std::size_t n = 0;
    for (std::size_t at = i; at < packets.size() && !(single && n == 1); ++n) {
      Message& part = parts[n];
      part.first = at;
      part.count = gso_ && at >= plain_until ? gso_run(packets, at) : 1;
      msghdr& h = messages[n].msg_hdr;
      h = msghdr{};
      h.msg_iov = &packets[at];
      h.msg_iovlen = part.count;
      if (part.count > 1) {
        h.msg_control = part.control.data();
        h.msg_controllen = part.control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(packets[at].iov_len);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      at += part.count;
    }
    single = false;
    int sent = 0;
    if (n == 1) {
      sent = ::sendmsg(fd_.get(), &messages[0].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1;
    } else {
      sent = ::sendmmsg(fd_.get(), messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    }
    if (sent < 0) {
      // The first message's outcome: the call sent nothing.
      const int err = errno;
      const Sent outcome = outcome_of(err);
      if (outcome == Sent::Blocked) return i;
      // The kernel refuses a segmented message whose segments exceed the path's MTU with EINVAL, not
      // EMSGSIZE: the run's packets then go one by one, and each one too large says so.
      if (parts[0].count > 1 && (err == EIO || err == EINVAL) && !exceeds_path_mtu(packets[i].iov_len)) {
        gso_ = false;  // the path cannot segment (no checksum offload, say): packet by packet from now on
        continue;
      }
      if (parts[0].count > 1 && outcome != Sent::Refused) {
        plain_until = i + parts[0].count;  // the run's packets report on their own
        continue;
      }
      // A refusal (which answers an earlier packet) costs one packet, as when each goes alone.
      outcomes[i] = {outcome, packets[i].iov_len};
      ++i;
      continue;
    }
    for (std::size_t m = 0; m < static_cast<std::size_t>(sent); ++m) {
      for (std::size_t k = parts[m].first; k < parts[m].first + parts[m].count; ++k) {
        outcomes[k] = {Sent::Sent, packets[k].iov_len};
      }
      i = parts[m].first + parts[m].count;
    }
    // A call that sent some messages reports no error: what stopped it is gone with it (a full buffer, or
    // a port-unreachable answer to a packet just sent, which loopback brings at once). The next message
    // goes alone: a buffer still full says so, and a refusal its own answer brings is reported by the call
    // after it. The errors keep reaching note_refused while the port stays closed.
    single = static_cast<std::size_t>(sent) < n;
  }
  return i;
}

bool UdpSocket::exceeds_path_mtu(std::size_t size) const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  int mtu = 0;
  socklen_t mtu_length = sizeof mtu;
  const bool v6 = local.ss_family == AF_INET6;
  const int rc = v6 ? ::getsockopt(fd_.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &mtu_length)
                    : ::getsockopt(fd_.get(), IPPROTO_IP, IP_MTU, &mtu, &mtu_length);
  // The IP header (40 bytes for IPv6, 20 for IPv4) and the UDP header (8).
  const std::size_t headers = v6 ? 48 : 28;
  return rc == 0 && mtu > 0 && size + headers > static_cast<std::size_t>(mtu);
}

void UdpSocket::keep_from(std::span<const iovec> packets, std::size_t first) {
  std::vector<std::uint8_t> kept;
  std::vector<std::uint16_t> lengths;
  std::size_t total = 0;
  for (std::size_t i = first; i < packets.size(); ++i) total += packets[i].iov_len;
  kept.reserve(total);
  lengths.reserve(packets.size() - first);
  for (std::size_t i = first; i < packets.size(); ++i) {
    const auto* bytes = static_cast<const std::uint8_t*>(packets[i].iov_base);
    kept.insert(kept.end(), bytes, bytes + packets[i].iov_len);
    lengths.push_back(static_cast<std::uint16_t>(packets[i].iov_len));
  }
  queued_ = packets.size() - first;
  pending_.swap(kept);
  pending_lengths_.swap(lengths);
}

void UdpSocket::close() {
  queued_ = 0;
  blocked_ = false;
  pending_.clear();
  pending_lengths_.clear();
  fd_.reset();
}

}  // namespace brenn::common::runtime
