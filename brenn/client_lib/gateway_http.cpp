// The gateway's HTTP client: one POST over HTTP/1.1 (TLS with checked certificates for https URLs),
// performed on a thread of its own so that the pool's runtime never blocks; proxies come from the
// standard environment variables.
#include <asio/experimental/concurrent_channel.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "brenn/client_lib/gateway.hpp"

namespace brenn::client {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::vector<std::uint8_t>*>(user);
  body->insert(body->end(), reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + size * count);
  return size * count;
}

common::Result<HttpReply, HttpFailure> perform(const std::string& url,
                                               const std::vector<std::pair<std::string, std::string>>& headers,
                                               const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return common::Err{HttpFailure{HttpFailure::Kind::Client, "failed to build the HTTP client"}};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  list = curl_slist_append(list, "Expect:");
  HttpReply reply;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kGatewayUserAgent).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = "error sending request for url (" + url + "): ";
    text += error[0] != '\0' ? error : curl_easy_strerror(rc);
    return common::Err{HttpFailure{HttpFailure::Kind::Connection, std::move(text)}};
  }
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace

HttpPost default_gateway_post() {
  return [](std::string url, std::vector<std::pair<std::string, std::string>> headers,
            std::string body) -> asio::awaitable<common::Result<HttpReply, HttpFailure>> {
    using Out = common::Result<HttpReply, HttpFailure>;
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Out>)>;
    auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
    std::thread([channel, url = std::move(url), headers = std::move(headers), body = std::move(body)] {
      auto result = std::make_shared<Out>(perform(url, headers, body));
      channel->try_send(asio::error_code{}, std::move(result));
    }).detach();
    auto result = co_await channel->async_receive(asio::use_awaitable);
    co_return std::move(*result);
  };
}

}  // namespace brenn::client
