/*
 * Exchanges a room token for a new one at the gateway and reads the gateway's JSON reply.
 * request_gateway_token builds the bearer header and checks it. It then runs whichever HttpPost is
 * current, maps transport failures and non-JSON bodies to GatewayError, and passes the parsed
 * value to read_gateway_response. The post function lives in a mutex-guarded global, so tests can
 * replace it through set_gateway_post while requests are running.
 */
#include "brenn/client_lib/gateway.hpp"

#include "base/log.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/json_reader.hpp"

namespace brenn::client {

using base::Err;
namespace json = common::json;

// An "error" member wins over "result". {"error":{"message":"no"},"result":{...}} yields
// Rejected("no"), and an error without a string message yields InvalidResponse.
base::Result<std::string, GatewayError> read_gateway_response(const json::Value& value) {
  if (!value.is_object()) return Err{GatewayError{GatewayError::InvalidResponse{}}};
  const auto& object = value.as_object();
  if (auto err = object.find("error"); err != object.end()) {
    if (err->second.is_object()) {
      const auto& e = err->second.as_object();
      if (auto m = e.find("message"); m != e.end() && m->second.is_string())
        return Err{GatewayError{GatewayError::Rejected{m->second.as_string()}}};
    }
    return Err{GatewayError{GatewayError::InvalidResponse{}}};
  }
  if (auto res = object.find("result"); res != object.end() && res->second.is_object()) {
    const auto& r = res->second.as_object();
    if (auto t = r.find("token"); t != r.end() && t->second.is_string()) return t->second.as_string();
  }
  return Err{GatewayError{GatewayError::InvalidResponse{}}};
}

// Bytes 128 and above pass, so only ASCII controls other than tab, and DEL, are refused. "Bearer
// a\nb" fails.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != 9) || c == 127) return false;
  return true;
}

namespace {
base::Mutex g_post_mutex;
HttpPost g_post JORV_GUARDED_BY(g_post_mutex);

// Returns a copy, so the post runs without the lock held, and a later set_gateway_post does not
// affect requests already under way.
HttpPost current_post() {
  base::MutexLock lock(g_post_mutex);
  return g_post;
}
}  // namespace

void set_gateway_post(HttpPost post) {
  base::MutexLock lock(g_post_mutex);
  g_post = std::move(post);
}

HttpPost default_gateway_post();

asio::awaitable<base::Result<std::string, GatewayError>> request_gateway_token(
    std::shared_ptr<common::runtime::Runtime> runtime, std::string gateway_url, std::string token) {
  using Out = base::Result<std::string, GatewayError>;
  std::string authorization = "Bearer " + token;
  HttpPost post = current_post();
  // An empty function means nothing was set, so the process-wide HTTP client is used.
  if (!post) post = default_gateway_post();
  // Checked before anything is sent, so a token holding a line break ends here without any network
  // traffic.
  if (!valid_header_value(authorization)) co_return Out(Err{GatewayError{GatewayError::InvalidAuthorizationValue{}}});
  if (base::log_enabled())
    base::log(kGatewayLogTarget, base::Level::Debug, "requesting token from gateway at " + gateway_url);

  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Authorization", std::move(authorization)}};
  auto reply = co_await post(std::move(runtime), gateway_url, std::move(headers), std::string(kGatewayRequestBody));
  if (!reply.ok()) {
    auto& f = reply.error();
    // Only a Client failure, meaning the HTTP client could not be built, becomes
    // GatewayError::Client. Every other failure is reported as Connection.
    if (f.kind == HttpFailure::Kind::Client) co_return Out(Err{GatewayError{GatewayError::Client{f.text}}});
    co_return Out(Err{GatewayError{GatewayError::Connection{f.text}}});
  }
  if (base::log_enabled())
    base::log(kGatewayLogTarget, base::Level::Trace,
              "sent request to gateway using <redacted>; \"" + std::string(kGatewayRequestBody) + "\"");

  const auto& body = reply.value().body;
  auto value = json::parse_json_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value.ok()) {
    // A redirect or an error page usually explains the body better than the JSON reader can, so the status
    // is named whenever it is not a success.
    const int status = reply.value().status;
    // Example: a 302 with an HTML body yields "HTTP status 302 and a body that is not JSON (...)".
    // A 200 gives the JSON reader's error unchanged.
    if (status >= 200 && status < 300) co_return Out(Err{GatewayError{GatewayError::Json{value.error()}}});
    co_return Out(Err{GatewayError{GatewayError::Json{json::Error(
        "HTTP status " + std::to_string(status) + " and a body that is not JSON (" + value.error().display() + ")")}}});
  }
  if (base::log_enabled())
    base::log(kGatewayLogTarget, base::Level::Trace, "received response from gateway; <redacted>");
  auto new_token = read_gateway_response(value.value());
  // Log lines never include the token. Only success is logged here, and errors go back to the
  // caller.
  if (new_token.ok() && base::log_enabled())
    base::log(kGatewayLogTarget, base::Level::Debug, "received token from gateway; <redacted>");
  co_return new_token;
}

}  // namespace brenn::client
