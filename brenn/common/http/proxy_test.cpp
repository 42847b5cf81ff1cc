/*
 * Tests NO_PROXY matching against a table of list/host pairs and checks which variable proxy_for
 * picks. from_environment is given a lookup backed by a std::map, so each case sees exactly the
 * variables it sets and nothing from the process.
 */
#include "brenn/common/http/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brenn::common::http {
namespace {

// Each row pairs a NO_PROXY list with a host and the expected result, covering case folding,
// spacing, suffix boundaries, CIDR families and out-of-range prefixes.
TEST(NoProxy, MatchesNamesSuffixesAddressesAndBlocks) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {" foo.org , EXAMPLE.com ", "Api.Example.COM", true},
      {"*", "anything", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12::1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"10.0.0.0/99", "10.0.0.1", false},
      {"", "example.com", false},
      {",,", "example.com", false},
  };
  // The list and host are streamed into a failure, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.match) << c.list << " / " << c.host;
}

TEST(ProxyFor, SchemeVariablesCgiAndExclusions) {
  // Returns nullptr for a name missing from the map, which from_environment treats like an unset
  // variable.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return ProxyEnvironment::from_environment([vars = std::move(vars)](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  auto e = env_of({{"HTTPS_PROXY", "http://upper"}, {"https_proxy", "http://lower"}});
  EXPECT_EQ(proxy_for(e, "https", "h"), "http://upper");
  // The https variable never serves http, and with no ALL_PROXY the result is a direct connection.
  EXPECT_EQ(proxy_for(e, "http", "h"), std::nullopt);

  // A non-empty REQUEST_METHOD suppresses http_proxy, even in lower case.
  e = env_of({{"http_proxy", "http://p"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(proxy_for(e, "http", "h"), std::nullopt);
  e = env_of({{"http_proxy", "http://p"}});
  EXPECT_EQ(proxy_for(e, "http", "h"), "http://p");

  // NO_PROXY "internal" excludes "a.internal" by suffix while ALL_PROXY still serves other hosts.
  e = env_of({{"all_proxy", "socks5://s"}, {"NO_PROXY", "internal"}});
  EXPECT_EQ(proxy_for(e, "https", "gw.example"), "socks5://s");
  EXPECT_EQ(proxy_for(e, "https", "a.internal"), std::nullopt);

  e = env_of({{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower"}});
  EXPECT_EQ(proxy_for(e, "https", "h"), "http://lower");  // an empty variable counts as unset
}

}  // namespace
}  // namespace brenn::common::http
