// Pieces of a URI authority (host[:port]) that the address parsers share. Each parser keeps its own rules
// for what a host may hold and its own errors; these split the text and read the port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace brenn::common::http {

struct HostAndPort {
  std::string_view host;                 // an IP literal keeps its brackets
  std::optional<std::string_view> port;  // the text after the separating ':', possibly empty; none without one
};

enum class AuthorityError {
  BadIpLiteral,       // "[" without "]", or an inside that the caller's check refuses
  BadPortSeparator,   // text other than ":port" after the "]"
};

// Splits `authority` (without user information) into host and port. A host starting with "[" is an IP
// literal running to the first "]": `inside_ok` judges the text between the brackets, and only ":port" may
// follow. Any other host ends at the last ":". Fails with BadIpLiteral or BadPortSeparator, in that order.
base::Result<HostAndPort, AuthorityError> split_host_port(std::string_view authority,
                                                          bool (*inside_ok)(std::string_view inside));

// The port written in `digits`: ASCII digits only (leading zeros allowed), 0 to 65535. None for an empty
// text, any other character or a larger number.
std::optional<std::uint16_t> port_number(std::string_view digits);

}  // namespace brenn::common::http
