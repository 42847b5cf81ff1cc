// The process-wide HTTPS client of the gateway step, on libcurl's multi interface driven by a worker
// thread of its own (no runtime thread ever blocks on a request). HTTP/1.1 only, certificates and host
// names always checked against the system roots (or SSL_CERT_FILE / SSL_CERT_DIR), proxies from the
// environment as proxy_for() computes them, and every request bounded: 10 s to connect, 30 s in all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace brenn::common::runtime {
class Runtime;
}

namespace brenn::common::http {

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::size_t kMaxResponseBody = std::size_t{16} * 1024 * 1024;
// Largest header section of one response; libcurl refuses any single header line longer than this too.
inline constexpr std::size_t kMaxResponseHeader = std::size_t{100} * 1024;

struct HttpError {
  std::string message;
  std::string display() const { return message; }
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;                                           // the whole body, collected
};

using HttpDone = std::function<void(base::Result<HttpResponse, HttpError>)>;

// A cheap shared handle; copies share the worker and its connection cache.
class HttpClient {
 public:
  static base::Result<HttpClient, HttpError> build(std::string user_agent);

  // Sends a request; done runs on the client's worker thread.
  void send(HttpRequest request, HttpDone done) const;
  // Sends a request; done runs on the runtime's thread (dropped if the runtime has stopped).
  void send(HttpRequest request, std::shared_ptr<runtime::Runtime> runtime, HttpDone done) const;
  // Blocks the calling thread until the answer arrives (for tools and tests; never on a runtime thread).
  base::Result<HttpResponse, HttpError> send_blocking(HttpRequest request) const;

  const std::string& user_agent() const;

  struct Shared;  // internal

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The process-wide client: a copy of it once built, else nullopt.
std::optional<HttpClient> http_client();
// Builds a client and stores it for every later caller (replacing one stored meanwhile).
base::VoidResult<HttpError> build_http_client(std::string user_agent);

// The user agent the room client gives: "brenn-client-lib/2.1.0".
std::string default_user_agent();

}  // namespace brenn::common::http
