// Which proxy a gateway request uses, computed from the environment by us (and handed to the HTTP
// library explicitly): HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs unless REQUEST_METHOD is set
// (a CGI process, where HTTP_PROXY may come from a request header), ALL_PROXY otherwise, each variable
// also in lower case (upper case first), and NO_PROXY exclusions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenn::common::http {

struct ProxyEnvironment {
  std::optional<std::string> https_proxy;
  std::optional<std::string> http_proxy;
  std::optional<std::string> all_proxy;
  std::optional<std::string> no_proxy;

  // Reads the variables through `getenv` (the process environment by default).
  static ProxyEnvironment from_environment(std::function<const char*(const char*)> getenv = nullptr);
};

// The proxy URL for a request to scheme://host, or nullopt for a direct connection.
std::optional<std::string> proxy_for(const ProxyEnvironment& env, std::string_view scheme, std::string_view host);

// True when host is excluded by a NO_PROXY list: "*", exact names, domain suffixes ("example.com" and
// ".example.com" both match "a.example.com"), IP addresses and CIDR blocks.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace brenn::common::http
