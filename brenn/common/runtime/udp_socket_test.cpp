// A turn's packets sent together: a socket buffer that fills part-way keeps the rest for later in order,
// and port-unreachable errors still reach the connection.
#include "brenn/common/runtime/udp_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brenn::common::runtime {
namespace {

using Sent = UdpSocket::Sent;

// Packet i: i in its first two bytes, then filler up to a size that varies from packet to packet.
std::vector<std::uint8_t> packet(int i) {
  std::vector<std::uint8_t> p(200 + (i * 97) % 1100, static_cast<std::uint8_t>(i * 7));
  p[0] = static_cast<std::uint8_t>(i >> 8);
  p[1] = static_cast<std::uint8_t>(i);
  return p;
}

void queue(UdpSocket& s, int i) {
  const std::vector<std::uint8_t> p = packet(i);
  std::span<std::uint8_t> slot = s.slot();
  ASSERT_GE(slot.size(), p.size());
  std::copy(p.begin(), p.end(), slot.begin());
  s.queue(p.size());
}

// Reads every packet waiting at fd.
void drain(int fd, std::vector<std::vector<std::uint8_t>>& got) {
  std::vector<std::uint8_t> buf(UdpSocket::kSlot);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return;
    got.emplace_back(buf.begin(), buf.begin() + n);
  }
}

TEST(UdpSocket, AFullBufferPartWayKeepsTheRestInOrderAndLosesNothing) {
  // A datagram socket pair whose sending side takes only a few packets until the other side reads.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  const int tiny = 4096;
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
  std::unique_ptr<UdpSocket> s = UdpSocket::adopt(fds[0]);

  constexpr int kPackets = 40;
  for (int i = 0; i < kPackets; ++i) queue(*s, i);
  std::vector<Sent> outcomes;
  for (const auto& o : s->send_queued()) outcomes.push_back(o.sent);
  ASSERT_TRUE(s->blocked());
  ASSERT_GT(outcomes.size(), 0u);
  ASSERT_LT(outcomes.size(), static_cast<std::size_t>(kPackets));
  // A packet sent on its own meanwhile (a close) waits behind them.
  const std::vector<std::uint8_t> last = packet(kPackets);
  EXPECT_EQ(s->send(last), Sent::Blocked);

  std::vector<std::vector<std::uint8_t>> got;
  for (int round = 0; s->blocked() && round < 100; ++round) {
    drain(fds[1], got);
    for (const auto& o : s->send_queued()) outcomes.push_back(o.sent);
  }
  EXPECT_FALSE(s->blocked());
  drain(fds[1], got);
  EXPECT_EQ(outcomes, std::vector<Sent>(kPackets + 1, Sent::Sent));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kPackets + 1));
  for (int i = 0; i <= kPackets; ++i) EXPECT_EQ(got[i], packet(i)) << i;

  // The queue starts afresh in the thread's buffer, and a batch that fits goes in one piece.
  for (int i = 0; i < 3; ++i) queue(*s, i);
  EXPECT_EQ(s->send_queued().size(), 3u);
  EXPECT_FALSE(s->blocked());
  got.clear();
  drain(fds[1], got);
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{packet(0), packet(1), packet(2)}));
  s->close();
  ::close(fds[1]);
}

// A UDP socket on loopback connected to `receiver`, which is bound to a port of the system's choice.
int connected_udp(int& receiver) {
  receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

class UdpSegments : public testing::TestWithParam<bool> {};

TEST_P(UdpSegments, RunsOfEqualSizeArriveAsTheSamePackets) {
  // Runs of one size that the kernel cuts up (the last of a run shorter), sizes that change, a run longer
  // than one message takes: the receiver reads each packet as queued, in order. Without UDP checksums the
  // kernel refuses to segment (EINVAL), and the packets go one by one instead.
  int receiver = -1;
  const int fd = connected_udp(receiver);
  ASSERT_GE(fd, 0);
  const int no_check = GetParam() ? 1 : 0;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  const int big = 1 << 22;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::unique_ptr<UdpSocket> s = UdpSocket::adopt(fd);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 50; ++i) sizes.push_back(1200);  // more than a message's 65000 bytes
  sizes.push_back(300);
  for (std::size_t n : {1452, 1452, 1452, 100, 100, 1200, 1300, 20}) sizes.push_back(n);
  ASSERT_LE(sizes.size(), UdpSocket::kSendBatch);
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<std::uint8_t> p(sizes[i], static_cast<std::uint8_t>(i));
    p[0] = static_cast<std::uint8_t>(i);
    std::span<std::uint8_t> slot = s->slot();
    std::copy(p.begin(), p.end(), slot.begin());
    s->queue(p.size());
    sent.push_back(std::move(p));
  }
  const auto outcomes = s->send_queued();
  ASSERT_EQ(outcomes.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(outcomes[i].sent, Sent::Sent);
    EXPECT_EQ(outcomes[i].bytes, sizes[i]);
  }
  std::vector<std::vector<std::uint8_t>> got;
  drain(receiver, got);
  EXPECT_EQ(got, sent);
  s->close();
  ::close(receiver);
}

INSTANTIATE_TEST_SUITE_P(Checksums, UdpSegments, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutChecksums" : "WithChecksums"; });

TEST(UdpSocket, PortUnreachableErrorsInABatchReachTheCaller) {
  // A UDP socket connected to a port nobody listens on (loopback answers each packet with port unreachable
  // at once): each packet of the batch is accounted for, sent or refused, and the refusals are reported.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);  // the port is closed now
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::unique_ptr<UdpSocket> s = UdpSocket::adopt(fd);

  for (int i = 0; i < 10; ++i) queue(*s, i);
  const auto outcomes = s->send_queued();
  EXPECT_FALSE(s->blocked());
  ASSERT_EQ(outcomes.size(), 10u);
  EXPECT_GE(std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return o.sent == Sent::Refused; }), 2);
  EXPECT_TRUE(std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.sent != Sent::Lost; }));
  s->close();
}

}  // namespace
}  // namespace brenn::common::runtime
