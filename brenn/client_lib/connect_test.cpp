// The connect step without a media server: the decision between the media server and the gateway, the
// gateway exchange with a scripted post, and the failure texts with their counting.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "brenn/client_lib/connect.hpp"
#include "brenn/client_lib/connection_pool/open_room.hpp"
#include "brenn/client_lib/gateway.hpp"

namespace brenn::client {
namespace {

// Base64url without padding: every 6 bits become one character, and a leftover of 2 or 4 bits is
// shifted up with zero bits, so one byte gives two characters and no '='.
std::string b64url(std::string_view s) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += abc[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  return out;
}

// An unsigned token with an empty signature; claims is spliced in before the payload's closing
// brace, so it must be empty or start with a comma.
std::string token(const std::string& claims) {
  return b64url(R"({"alg":"none"})") + "." + b64url(R"({"uid":"u","rid":"r")" + claims + "}") + ".";
}

struct Posted {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Scripted {
  std::vector<Posted> posted;
  std::vector<base::Result<HttpReply, HttpFailure>> replies;
  // Routes the gateway post to this object for its lifetime and records each request; the n-th
  // post gets replies[n-1], and once the script runs out the last reply repeats.
  Scripted() {
    set_gateway_post([this](std::shared_ptr<common::runtime::Runtime>, std::string url,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string body) -> asio::awaitable<base::Result<HttpReply, HttpFailure>> {
      posted.push_back({url, headers, body});
      auto r = replies.at(std::min(posted.size(), replies.size()) - 1);
      co_return r;
    });
  }
  // Clears the hook so that a later test never calls into a destroyed object.
  ~Scripted() { set_gateway_post(nullptr); }
};

HttpReply reply(int status, std::string body) { return HttpReply{status, std::vector<std::uint8_t>(body.begin(), body.end())}; }

// Runs n attempts on a room whose pool is gone (every direct attempt fails with "closed").
std::vector<ConnectFailure> attempts(const std::shared_ptr<RoomHandle>& room, std::optional<std::string> gateway, int n,
                                     Connector* out = nullptr) {
  // All n attempts run one after another on one Connector, so its counters carry over as they do
  // across a worker's retries; io.run returns once the coroutine ends.
  asio::io_context io;
  Connector c;
  c.room = room;
  c.gateway = std::move(gateway);
  std::vector<ConnectFailure> failures;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
          auto r = co_await connect_room(c);
          EXPECT_FALSE(r.ok());
          if (!r.ok()) failures.push_back(r.error());
        }
      },
      asio::detached);
  io.run();
  if (out) *out = c;
  return failures;
}

// An empty weak pool makes every direct attempt stop with the counted failure "closed".
std::shared_ptr<RoomHandle> room_with(std::string t) {
  return std::make_shared<RoomHandle>(std::nullopt, std::weak_ptr<ConnectionPool>{}, std::make_shared<CommandChannel>(),
                                      common::records::HelloRoom::from_token(std::move(t)), nullptr, 1);
}

// The test expects three direct attempts, each counted, then a fourth that goes to the gateway;
// the room keeps "not a token" because the token is stored before it is parsed, and attempts
// reaches 4 because no success resets it.
TEST(ConnectRoom, DirectAttemptsThenTheGateway) {
  Scripted gw;
  gw.replies = {reply(200, R"({"result":{"token":"not a token"}})")};
  auto room = room_with(token(R"(,"aud":["sfu","gateway"],"cid":"c","adr":"127.0.0.1:9")"));
  auto f = attempts(room, "https://gw.example/connect", 4);
  ASSERT_EQ(f.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f[i].text, "closed");
  EXPECT_EQ(f[2].failures, 3u);
  EXPECT_EQ(f[3].text, "gateway returned invalid token");
  EXPECT_EQ(f[3].attempts, 4u);
  ASSERT_EQ(gw.posted.size(), 1u);
  EXPECT_EQ(gw.posted[0].url, "https://gw.example/connect");
  EXPECT_EQ(gw.posted[0].body, kGatewayRequestBody);
  // The gateway's token replaced the room's token for good.
  RoomHandle::StateLock lock(*room);
  EXPECT_EQ(room->state().token, "not a token");
}

TEST(ConnectRoom, FailureTextsAndCounting) {
  const std::string gateway_token = token("");  // no aud: never direct, always the gateway
  struct Case {
    const char* name;
    std::string room_token;
    std::optional<std::string> gateway;
    std::optional<base::Result<HttpReply, HttpFailure>> reply;
    std::string text;
    bool counted;
  };
  // gateway_token has no aud, so each attempt with it goes to the gateway; the sfu-only token
  // lacks cid and has no gateway audience, so it is expected to be refused without a post.
  const std::vector<Case> cases = {
      {"unreadable token", "abc", "https://g", std::nullopt, "invalid initial token", true},
      {"no gateway given", gateway_token, std::nullopt, std::nullopt, "token got rejected", true},
      {"sfu only without cid", token(R"(,"aud":"sfu","adr":"h:1")"), "https://g", std::nullopt, "token got rejected",
       true},
      {"line feed in the token", gateway_token + "\n", "https://g", std::nullopt,
       "authorization contains invalid characters", true},
      {"gateway refuses", gateway_token, "https://g", reply(500, R"({"error":{"message":"expired"}})"), "expired",
       true},
      {"not JSON", gateway_token, "https://g", reply(200, "{} x"), "", true},
      {"redirect without JSON", gateway_token, "https://g", reply(302, ""),
       "gateway returned invalid json; HTTP status 302 and a body that is not JSON (EOF while parsing a value at line 1 "
       "column 0)",
       true},
      {"network error", gateway_token, "https://g",
       base::Result<HttpReply, HttpFailure>(base::Err{HttpFailure{HttpFailure::Kind::Connection, "refused"}}),
       "refused", false},
      {"same token again", gateway_token, "https://g", reply(200, R"({"result":{"token":")" + gateway_token + R"("}})"),
       "received similar token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh script and a fresh room, so the counters start at zero and exactly
    // one attempt runs.
    Scripted gw;
    if (c.reply) gw.replies = {*c.reply};
    auto f = attempts(room_with(c.room_token), c.gateway, 1);
    ASSERT_EQ(f.size(), 1u);
    // An empty expected text checks only the prefix, because the JSON parser's own message follows
    // it.
    if (c.text.empty()) {
      EXPECT_EQ(f[0].text.rfind("gateway returned invalid json; ", 0), 0u) << f[0].text;
    } else {
      EXPECT_EQ(f[0].text, c.text);
    }
    // counted follows the flag connect_room passes to its failure path: a connection error and a
    // similar token leave failures at 0.
    EXPECT_EQ(f[0].failures, c.counted ? 1u : 0u);
    EXPECT_EQ(f[0].attempts, 1u);
    // The line feed is refused before any post is made.
    if (c.name == std::string("line feed in the token")) {
      EXPECT_TRUE(gw.posted.empty());
    }
  }
}

}  // namespace
}  // namespace brenn::client
