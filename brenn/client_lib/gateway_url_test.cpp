#include "brenn/client_lib/gateway_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenn::client {
namespace {

struct Case {
  const char* input;
  const char* expected;  // the URL written out again, or the error text
  bool ok;
};

// Accepted addresses agree with a WHATWG URL parser (node's URL) except where noted: IP addresses are kept
// as written, not rewritten to their canonical form.
TEST(GatewayUrl, ParsesAndRefuses) {
  const Case cases[] = {
      {"https://GW.Example:8443/rpc", "https://gw.example:8443/rpc", true},
      {"https://gw.example:443", "https://gw.example/", true},
      {"wss://gw.example/x", "wss://gw.example/x", true},
      {"ftp://h:21/", "ftp://h/", true},
      {"http://10.0.0.1:80/", "http://10.0.0.1/", true},
      {"https://[::1]:4433", "https://[::1]:4433/", true},
      {"https://[::1]:", "https://[::1]/", true},
      {"https://[::FFFF:1.2.3.4]/", "https://[::ffff:1.2.3.4]/", true},
      {"https://user:pw@Gw.Example:0080\\a\\b?q#f", "https://user:pw@gw.example:80/a/b?q#f", true},
      {"HTTPS:gw.example", "https://gw.example/", true},
      {"https:////gw.example/p", "https://gw.example/p", true},
      {"https://gw.example:/p", "https://gw.example/p", true},
      {"https://a.1x", "https://a.1x/", true},
      {"foo://h:1/x", "foo://h:1/x", true},
      {" \thttps://g\nw.example\r ", "https://gw.example/", true},
      {"", "relative URL without a base", false},
      {"1http://gw.example", "relative URL without a base", false},
      {"://gw.example", "relative URL without a base", false},
      {"foo:/h", "relative URL without a base", false},
      {"https://", "empty host", false},
      {"https://:80", "empty host", false},
      {"https://u@:1", "empty host", false},
      {"https://gw.example:65536", "invalid port number", false},
      {"https://gw.example:1a", "invalid port number", false},
      {"https://[::1]x", "invalid port number", false},
      {"https://[::1", "invalid IPv6 address", false},
      {"https://[1:2:3]", "invalid IPv6 address", false},
      {"https://[1::2::3]", "invalid IPv6 address", false},
      {"https://[::1.2.3.4.5]", "invalid IPv6 address", false},
      {"https://[zz]x", "invalid IPv6 address", false},  // the address is judged before what follows it
      {"https://300.1.1.1", "invalid IPv4 address", false},
      {"https://1.2.3", "invalid IPv4 address", false},  // WHATWG reads it as 1.2.0.3
      {"https://gw example", "invalid domain character", false},
      {"https://a%b", "invalid domain character", false},
  };
  for (const Case& c : cases) {
    const auto url = parse_gateway_url(c.input);
    ASSERT_EQ(url.ok(), c.ok) << c.input;
    EXPECT_EQ(c.ok ? url.value().text : url.error(), c.expected) << c.input;
  }
}

TEST(GatewayUrl, PartsAndDefaultScheme) {
  const auto url = parse_gateway_url(normalize_gateway("GW.Example:8443/rpc"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().scheme, "https");
  EXPECT_EQ(url.value().host, "gw.example");
  EXPECT_EQ(url.value().port, 8443);
  EXPECT_EQ(url.value().text, "https://gw.example:8443/rpc");
  // The scheme's own port is no port; an address naming any scheme keeps it.
  EXPECT_EQ(parse_gateway_url("wss://[::1]:443").value().port, std::nullopt);
  EXPECT_EQ(normalize_gateway("x/?u=a://b"), "x/?u=a://b");
}

}  // namespace
}  // namespace brenn::client
