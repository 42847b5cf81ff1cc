/*
 * Checks the connect helpers against fixed expectations: how resolved addresses are ordered for
 * connection attempts, how a server URI becomes the request path with its query, and the display,
 * cause and debug texts of connection errors. Addresses are built by hand on port 443 and compared
 * as text, so a failure prints a readable list.
 */
#include "brenn/common/quic/connect.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace brenn::common::quic {
namespace {

// Fills a sockaddr_in with the port in network order and copies it into the address's storage,
// with the length set to the structure's size.
SocketAddress v4(const char* ip) {
  SocketAddress a;
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(443);
  inet_pton(AF_INET, ip, &s.sin_addr);
  std::memcpy(&a.storage, &s, sizeof s);
  a.length = sizeof s;
  return a;
}

SocketAddress v6(const char* ip) {
  SocketAddress a;
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(443);
  inet_pton(AF_INET6, ip, &s.sin6_addr);
  std::memcpy(&a.storage, &s, sizeof s);
  a.length = sizeof s;
  return a;
}

std::string texts(const std::vector<SocketAddress>& list) {
  std::string out;
  // Joins with ", " so each expectation reads as one line; an empty list gives an empty string.
  for (const auto& a : list) out += (out.empty() ? "" : ", ") + address_text(a);
  return out;
}

TEST(OrderAddresses, AlternatesFamiliesIpv4First) {
  struct Case {
    std::vector<SocketAddress> in;
    std::string want;
  };
  std::vector<Case> cases = {
      {{v6("::a"), v6("::b"), v4("1.0.0.3"), v4("1.0.0.4")},
       "1.0.0.3:443, [::b]:443, 1.0.0.4:443, [::a]:443"},
      {{v4("1.0.0.1"), v4("1.0.0.2"), v4("1.0.0.3"), v4("1.0.0.4"), v6("::5")},
       "1.0.0.1:443, [::5]:443, 1.0.0.3:443, 1.0.0.4:443, 1.0.0.2:443"},
      {{v6("::1")}, "[::1]:443"},
      {{}, ""},
  };
  for (auto& c : cases) {
    order_addresses(c.in);
    EXPECT_EQ(texts(c.in), c.want);
  }
}

TEST(ConnectPath, FormatsQueryAndRejectsControlCharacters) {
  // The platform part of the query depends on the build, so it is computed here rather than
  // written out.
  std::string platform = std::string(build_arch()) + "-" + build_os();
  struct Case {
    std::string uri;
    std::optional<std::string> want;
  };
  // A tab stays in the path, but a newline or DEL makes it invalid; an explicit port and an
  // existing query such as x=1 do not appear in the result.
  std::vector<Case> cases = {
      {"https://sfu.example:443", "/?api-version=v2&version=2.1.0&platform=" + platform + "&uid=u1"},
      {"https://sfu.example/room/a?x=1", "/room/a?api-version=v2&version=2.1.0&platform=" + platform + "&uid=u1"},
      {"https://sfu.example/a\tb", "/a\tb?api-version=v2&version=2.1.0&platform=" + platform + "&uid=u1"},
      {"https://sfu.example/a\nb", std::nullopt},
      {"https://sfu.example/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    // The third argument picks the api-version: true gives v2, false gives v1, as the last check
    // below shows.
    auto r = connect_path(c.uri, "2.1.0", true, "u1");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.uri;
      EXPECT_EQ(r.value(), *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.uri;
      EXPECT_TRUE(r.error().is<ConnectError::InvalidPath>());
    }
  }
  auto bad = connect_path("https://h/a\nb", "2.1.0", false, "u");
  EXPECT_EQ(bad.error().display(), "'/a\nb' can not be encoded as path");
  EXPECT_EQ(connect_path("https://h", "2.1.0", false, "u").value().substr(0, 16), "/?api-version=v1");
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(ConnectError(ConnectError::WrongSessionId{4}).display(), "webtransport session id was not 0 but 4");
  EXPECT_EQ(ConnectError(ConnectError::TlsHandshake{"bad"}).display(), "failed to secure connection because bad");
  EXPECT_EQ(ConnectError(ConnectError::UnsupportedApiVersion{}).display(),
            "server does not support any if the offered api versions");
  // The text and number come from the OS; 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(ConnectError(ConnectError::IO{IoError::from_errno(ECONNREFUSED)}).display(),
            "Connection refused (os error 111)");
  EXPECT_EQ(ConnectError(ConnectError::IO{IoError::other("no async runtime found")}).cause(),
            "no async runtime found");
  EXPECT_EQ(ConnectError(ConnectError::QuicCipherSuite{true}).display(), "invalid cipher suite specified");
  EXPECT_EQ(ConnectError(ConnectError::QuicConnection{ConnectionError::of(ConnectionError::Kind::TimedOut)}).display(),
            "timed out");
  EXPECT_EQ(BiStreamError(BiStreamError::Timeout{}).display(), "deadline has elapsed");
  EXPECT_EQ(BiStreamError(BiStreamError::Write{WriteError::stopped(5)}).display(), "sending stopped by peer: error 5");
  EXPECT_EQ(ConnectionError::peer_application(ApplicationClose{0, "bye"}).display(), "closed by peer: bye (code 0)");
  EXPECT_EQ(ConnectError(ConnectError::InvalidPath{"x"}).debug(), "InvalidPath");
}

}  // namespace
}  // namespace brenn::common::quic
