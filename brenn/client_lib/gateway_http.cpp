// The gateway post through the process-wide HTTP client (built on first use). The answer comes back on
// the pool's runtime, so the waiting task never blocks it and nothing touches the runtime once it stopped.
#include <asio/experimental/channel.hpp>

#include "brenn/client_lib/gateway.hpp"
#include "brenn/common/http/client.hpp"
#include "brenn/common/runtime/runtime.hpp"

namespace brenn::client {

HttpPost default_gateway_post() {
  return [](std::shared_ptr<common::runtime::Runtime> runtime, std::string url,
            std::vector<std::pair<std::string, std::string>> headers,
            std::string body) -> asio::awaitable<base::Result<HttpReply, HttpFailure>> {
    using Out = base::Result<HttpReply, HttpFailure>;
    namespace http = common::http;
    if (!runtime) co_return Out(base::Err{HttpFailure{HttpFailure::Kind::Connection, "connection pool is closed"}});
    auto client = http::http_client();
    if (!client) {
      auto built = http::build_http_client(std::string(kGatewayUserAgent));
      if (!built.ok()) co_return Out(base::Err{HttpFailure{HttpFailure::Kind::Client, built.error().display()}});
      client = http::http_client();
      if (!client) co_return Out(base::Err{HttpFailure{HttpFailure::Kind::Client, "HTTP client unavailable"}});
    }
    // Owned by this task only: the answer, delivered on the runtime's thread, finds it while the task waits.
    using Channel = asio::experimental::channel<void(asio::error_code, std::shared_ptr<Out>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    std::weak_ptr<Channel> weak = channel;
    http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    client->send(std::move(request), runtime, [weak](base::Result<http::HttpResponse, http::HttpError> r) {
      auto ch = weak.lock();
      if (!ch) return;
      std::shared_ptr<Out> out;
      if (r.ok()) {
        HttpReply reply;
        reply.status = static_cast<int>(r.value().status);
        reply.body.assign(r.value().body.begin(), r.value().body.end());
        out = std::make_shared<Out>(std::move(reply));
      } else {
        out = std::make_shared<Out>(base::Err{HttpFailure{HttpFailure::Kind::Connection, r.error().display()}});
      }
      ch->try_send(asio::error_code{}, std::move(out));
    });
    auto result = co_await channel->async_receive(asio::use_awaitable);
    co_return std::move(*result);
  };
}

}  // namespace brenn::client
