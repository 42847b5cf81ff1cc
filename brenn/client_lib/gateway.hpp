// The token exchange at the gateway: a fixed JSON-RPC "Connect" request posted over HTTPS with the room's
// token as bearer, and the reading of its reply.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/client_lib/room/error.hpp"

namespace brenn::common::runtime {
class Runtime;
}

namespace brenn::client {

// The request body, always these 72 bytes.
inline constexpr std::string_view kGatewayRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
inline constexpr std::string_view kGatewayUserAgent = "brenn-client-lib/2.1.0";

// The reply's token, or Rejected with the gateway's message, or InvalidResponse.
base::Result<std::string, GatewayError> read_gateway_response(const base::json::Value& value);

// False when any byte of the header value is below 32 and not a tab, or is 127.
bool valid_header_value(std::string_view value);

// One HTTP POST: the status and the whole body, or the HTTP client's error text.
struct HttpReply {
  int status = 0;
  std::vector<std::uint8_t> body;
};
struct HttpFailure {
  enum class Kind { Client, Connection } kind = Kind::Connection;
  std::string text;
};
// `runtime` is the pool runtime the caller runs on (the answer is handed back there); nothing once the
// pool is gone.
using HttpPost = std::function<asio::awaitable<base::Result<HttpReply, HttpFailure>>(
    std::shared_ptr<common::runtime::Runtime> runtime, std::string url,
    std::vector<std::pair<std::string, std::string>> headers, std::string body)>;

// The post used by request_gateway_token; tests may replace it. The default goes through the process-wide
// HTTP client.
void set_gateway_post(HttpPost post);

// Exchanges the token at the gateway URL for a new one.
asio::awaitable<base::Result<std::string, GatewayError>> request_gateway_token(
    std::shared_ptr<common::runtime::Runtime> runtime, std::string gateway_url, std::string token);

}  // namespace brenn::client
