/*
 * Parses a gateway address into a canonical GatewayUrl. parse_gateway_url strips the input and
 * reads the scheme, which decides whether it is special. It then skips slashes, splits the
 * authority into userinfo, host and port, validates the host and port, and drops a port equal to
 * the scheme's default. Finally it rebuilds the text from the parts. Errors are plain strings
 * naming the first problem found.
 */
#include "brenn/client_lib/gateway_url.hpp"

#include <cctype>

#include "brenn/common/http/authority.hpp"

namespace brenn::client {

using base::Err;

std::string normalize_gateway(std::string_view gateway) {
  if (gateway.find("://") != std::string_view::npos) return std::string(gateway);
  return "https://" + std::string(gateway);
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Used both to mark a scheme as special and to drop an explicit port that equals the default.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
// "file" counts as special even though it has no default port.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Space, controls and the listed delimiters are refused. Bytes of 0x80 and above pass.
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A host whose last dot-separated part is a number is read as an IPv4 address.
bool looks_like_ipv4(std::string_view host) {
  std::string_view last = host;
  // Example: "a.b.1." drops the trailing dot and tests "1", so it counts as IPv4. "1.2.3.x" does
  // not.
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  for (char c : last) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const auto dot = host.find('.', start);
    const std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Groups are one to four hex digits, and one "::" may stand for the missing ones. "::1" gives 1
// compressed group and passes. "1::" also passes. "1:" fails because text ends after a single
// colon. Eight groups are needed without compression, and fewer than eight with it.
bool valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (inner.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
  }
  while (i < inner.size()) {
    std::size_t j = i;
    while (j < inner.size() && std::isxdigit(static_cast<unsigned char>(inner[j]))) ++j;
    if (j < inner.size() && inner[j] == '.') {  // an embedded IPv4 address ends the text
      if (!valid_ipv4(inner.substr(i))) return false;
      groups += 2;
      i = inner.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == inner.size()) break;
    if (inner[i] != ':') return false;
    if (i + 1 < inner.size() && inner[i + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i += 2;
    } else {
      ++i;
      if (i == inner.size()) return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// Leading and trailing spaces and controls are ignored; tabs and line breaks are removed anywhere.
std::string strip_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return input;
}

// The scheme in lower case, with `i` moved past its ":".
base::Result<std::string, std::string> read_scheme(std::string_view input, std::size_t& i) {
  // The first character must be a letter. Only then are letters, digits, "+", "-" and "."
  // collected.
  if (input.empty() || !is_alpha(input[0])) return Err{std::string("relative URL without a base")};
  std::string scheme;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
    scheme.push_back(lower(input[i]));
    ++i;
  }
  // Input without a scheme, such as "gw.example/x", reads "gw.example" and then finds "/" instead
  // of ":".
  if (i >= input.size() || input[i] != ':') return Err{std::string("relative URL without a base")};
  ++i;
  return scheme;
}

// The host in lower case: an IP literal as written (split_host_port has judged it), any other host checked
// for characters a domain cannot hold and, under a special scheme, read as an IPv4 address when it ends in
// a number.
base::Result<std::string, std::string> read_host(std::string_view host, bool special) {
  std::string out;
  out.reserve(host.size());
  // A bracketed literal skips the domain character check, since it was already judged by
  // split_host_port with valid_ipv6.
  const bool ip_literal = !host.empty() && host.front() == '[';
  for (char c : host) {
    if (!ip_literal && forbidden_in_domain(static_cast<unsigned char>(c))) {
      return Err{std::string("invalid domain character")};
    }
    out.push_back(lower(c));
  }
  if (!ip_literal && special && looks_like_ipv4(out) && !valid_ipv4(out))
    return Err{std::string("invalid IPv4 address")};
  return out;
}

}  // namespace

base::Result<GatewayUrl, std::string> parse_gateway_url(std::string_view raw) {
  const std::string input = strip_input(raw);
  GatewayUrl url;
  std::size_t i = 0;
  JORV_TRY(url.scheme, read_scheme(input, i));
  const bool special = is_special(url.scheme);
  // A backslash counts as a slash only under special schemes, both here and when ending the
  // authority.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes take any number of slashes before the authority; others need exactly "//".
  std::size_t slashes = 0;
  while (i + slashes < input.size() && is_slash(input[i + slashes])) ++slashes;
  if (!special && slashes < 2) return Err{std::string("relative URL without a base")};
  i += special ? slashes : 2;

  std::size_t end = i;
  while (end < input.size() && !is_slash(input[end]) && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(i, end - i);
  std::string userinfo;
  // rfind splits at the last "@", so the userinfo may itself contain "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  auto split = common::http::split_host_port(authority, &valid_ipv6);
  if (!split.ok()) {
    return Err{std::string(split.error() == common::http::AuthorityError::BadIpLiteral ? "invalid IPv6 address"
                                                                                       : "invalid port number")};
  }
  const std::string_view host = split.value().host;
  const std::optional<std::string_view> port = split.value().port;
  if (host.empty() && (special || port || !userinfo.empty())) return Err{std::string("empty host")};
  // An empty port ("host:") is no port.
  if (port && !port->empty()) {
    const std::optional<std::uint16_t> value = common::http::port_number(*port);
    if (!value) return Err{std::string("invalid port number")};
    if (default_port(url.scheme) != value) url.port = value;
  }
  JORV_TRY(url.host, read_host(host, special));

  std::string rest = input.substr(end);
  if (special) {
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  }
  // Userinfo and the rest of the input are kept as written. Only the scheme and host are
  // lowercased, and the port is written without leading zeros.
  url.text = url.scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + url.host +
             (url.port ? ":" + std::to_string(*url.port) : "") + rest;
  return url;
}

}  // namespace brenn::client
