// The gateway address a room is joined through, parsed as a URL (WHATWG URL parsing for the parts a
// gateway address uses: scheme, user information, host, port; path, query and fragment are kept as written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace brenn::client {

struct GatewayUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 addresses keep their brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string text;    // the URL written out again: scheme://[userinfo@]host[:port]path
};

// Puts "https://" in front of an address that contains no "://" anywhere.
std::string normalize_gateway(std::string_view gateway);

// Parses an absolute URL with an authority. Errors: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv6 address", "invalid IPv4 address", "invalid domain character".
base::Result<GatewayUrl, std::string> parse_gateway_url(std::string_view input);

}  // namespace brenn::client
