/*
 * Chooses the proxy for one request from environment variables and decides whether NO_PROXY
 * excludes the host. from_environment reads each variable upper case first and treats an empty
 * value as unset. It leaves http_proxy empty when REQUEST_METHOD is non-empty. proxy_for picks the
 * variable for the scheme, falls back to ALL_PROXY, then returns nullopt if no_proxy_matches
 * excludes the host. Matching lowercases both sides and strips IPv6 brackets and trailing dots.
 * Each comma-separated entry is then tried as "*", as an address or CIDR block, and as an exact
 * name or dot-bounded suffix.
 */
#include "brenn/common/http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace brenn::common::http {
namespace {

// Upper case is tried first, and a variable set to "" counts as unset, so HTTPS_PROXY="" falls
// through to https_proxy.
std::optional<std::string> first_set(const std::function<const char*(const char*)>& getenv, const char* upper,
                                     const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parses an IPv4 or IPv6 address into 16 bytes (IPv4 mapped into the last 4); returns the family.
int parse_ip(std::string_view text, unsigned char out[16]) {
  std::string t(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, t.c_str(), out + 12) == 1) return AF_INET;
  if (inet_pton(AF_INET6, t.c_str(), out) == 1) return AF_INET6;
  return 0;
}

bool ip_in_block(std::string_view entry, std::string_view host) {
  unsigned char h[16], e[16];
  int hf = parse_ip(host, h);
  if (!hf) return false;
  std::string_view addr = entry;
  int prefix = -1;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    const std::string_view bits = entry.substr(slash + 1);
    // Only 1 to 3 plain digits pass, which keeps from_chars within int range and rejects signs and
    // empty prefixes.
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::from_chars(bits.data(), bits.data() + bits.size(), prefix);  // 1 to 3 digits: always fits
  }
  int ef = parse_ip(addr, e);
  if (!ef || ef != hf) return false;
  int max_bits = ef == AF_INET ? 32 : 128;
  // Without a prefix the whole address must be equal; a prefix longer than the family allows, such
  // as /99 on IPv4, matches nothing.
  if (prefix < 0) prefix = max_bits;
  if (prefix > max_bits) return false;
  int offset = ef == AF_INET ? 12 : 0;
  for (int bit = 0; bit < prefix; ++bit) {
    int byte = offset + bit / 8;
    int mask = 0x80 >> (bit % 8);
    if ((h[byte] & mask) != (e[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_environment(std::function<const char*(const char*)> getenv) {
  // A null getenv falls back to the process environment; tests pass their own lookup instead.
  if (!getenv) getenv = [](const char* name) { return std::getenv(name); };
  ProxyEnvironment env;
  env.https_proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy");
  // In a CGI process HTTP_PROXY may have been set from a request's "Proxy:" header.
  const char* cgi = getenv("REQUEST_METHOD");
  if (!(cgi && *cgi)) env.http_proxy = first_set(getenv, "HTTP_PROXY", "http_proxy");
  env.all_proxy = first_set(getenv, "ALL_PROXY", "all_proxy");
  env.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy");
  return env;
}

// The loop runs while start <= size, so the entry after the last comma is read too; an empty list
// yields one empty entry, which is skipped.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = lower(trim(no_proxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip_in_block(entry, host)) return true;
    if (entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The byte before the suffix must be a dot: "api.example.com" matches "example.com" because
    // index 3 is '.', while "badexample.com" has 'd' there.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Only "https" and "http" have their own variable; any other scheme, and an unset scheme variable,
// use all_proxy.
std::optional<std::string> proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy;
  std::string s = lower(scheme);
  if (s == "https") proxy = env.https_proxy;
  if (s == "http") proxy = env.http_proxy;
  if (!proxy) proxy = env.all_proxy;
  if (!proxy) return std::nullopt;
  if (env.no_proxy && no_proxy_matches(*env.no_proxy, host)) return std::nullopt;
  return proxy;
}

}  // namespace brenn::common::http
