/*
 * Splits a URI authority into host and port text and reads a port number, leaving the rules for
 * what a host may hold to the caller's check.
 */
#include "brenn/common/http/authority.hpp"

namespace brenn::common::http {

base::Result<HostAndPort, AuthorityError> split_host_port(std::string_view authority,
                                                          bool (*inside_ok)(std::string_view inside)) {
  HostAndPort split;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // "[::1" fails here; "[::1]:8080" passes "::1" to inside_ok and splits into host "[::1]" and
    // port "8080".
    if (close == std::string_view::npos || !inside_ok(authority.substr(1, close - 1))) {
      return base::Err{AuthorityError::BadIpLiteral};
    }
    split.host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Err{AuthorityError::BadPortSeparator};
      split.port = after.substr(1);
    }
    return split;
  }
  const std::size_t colon = authority.rfind(':');
  // With no colon, substr to npos keeps the whole text as host; "a:b:c" gives host "a:b" and port
  // "c".
  split.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) split.port = authority.substr(colon + 1);
  return split;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays below 655360 and cannot overflow; "65536" fails at
    // its last digit and "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace brenn::common::http
