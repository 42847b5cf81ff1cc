/*
 * Runs HTTP/1.1 requests through libcurl on one detached worker thread per client. send()
 * configures an easy handle inside a heap-allocated Transfer, queues it under the shared mutex and
 * wakes the worker. The worker moves queued transfers into its multi handle, drives them, and
 * turns each finished one into an HttpResponse or HttpError passed to that transfer's done
 * callback on the worker thread. Copies of HttpClient share one Owner; when the last copy goes the
 * worker is told to stop and fails whatever is still pending. A process-wide slot holds the client
 * that http_client() hands out.
 */
#include "brenn/common/http/client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/panic.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/http/proxy.hpp"
#include "brenn/common/runtime/runtime.hpp"
#include "brenn/common/tls/client_config.hpp"

namespace brenn::common::http {
namespace {

// call_once has concurrent builds initialise libcurl a single time, before any handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) base::panic("HTTP client library failed to initialise");
  });
}

// Never write TLS secrets anywhere, whatever SSLKEYLOGFILE says.
CURLcode block_key_log(CURL*, void* ssl_ctx, void*) {
  // Runs for each new TLS context of a transfer, so every connection has its key-log callback
  // cleared.
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

// Heap-allocated and moved only through unique_ptr, so the error buffer and the pointer given to
// the callbacks keep their addresses while the transfer passes from the queue to the worker's
// list.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse response;
  bool too_large = false;
  std::size_t header_bytes = 0;  // of the current response
  bool header_too_large = false;
  bool in_body = false;
  char error[CURL_ERROR_SIZE] = {};
  HttpDone done;

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->in_body = true;
  // Returning fewer bytes than given makes libcurl abort with a write error; too_large lets the
  // worker report the size limit instead.
  if (t->response.body.size() + len > kMaxResponseBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Each status line starts the count again, so the header limit applies to each response on its
  // own, status line included.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new response (after a 100 or a proxy's CONNECT answer)
    t->header_bytes = len;
    return len;
  }
  t->header_bytes += len;
  if (t->header_bytes > kMaxResponseHeader) {
    t->header_too_large = true;
    return 0;  // aborts the transfer
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, count toward the limit
  // but are not stored.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // For example "Content-Type:  text/html\r\n" is stored as name "content-type" with value
  // "text/html".
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return len;
}

std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
  CURLU* u = curl_url();
  std::pair<std::string, std::string> out;
  // A URL that does not parse yields two empty strings; a missing part leaves its own string
  // empty.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out.first = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      out.second = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

struct HttpClient::Shared {
  std::string user_agent;
  base::Mutex mutex;
  std::deque<std::unique_ptr<Transfer>> queue JORV_GUARDED_BY(mutex);
  CURLM* multi = nullptr;

  ~Shared() {
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// The worker: adds queued transfers, drives the multi handle, finishes completed transfers. It holds
// the shared state; the handles' owner signals it to stop when the last copy goes.
void run_worker(std::shared_ptr<HttpClient::Shared> shared, std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<std::unique_ptr<Transfer>> active;
  while (true) {
    std::deque<std::unique_ptr<Transfer>> fresh;
    {
      base::MutexLock lock(shared->mutex);
      // The lock is held only for the swap; handles are added to the multi handle outside it.
      fresh.swap(shared->queue);
    }
    for (auto& t : fresh) {
      curl_multi_add_handle(shared->multi, t->easy);
      active.push_back(std::move(t));
    }
    // active is empty here only if the queue was empty at the swap as well, so stopping at this
    // point abandons nothing.
    if (stop->load() && active.empty()) break;
    int running = 0;
    curl_multi_perform(shared->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(shared->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == msg->easy_handle; });
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> t = std::move(*it);
      active.erase(it);
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(shared->multi, t->easy);
      base::Result<HttpResponse, HttpError> result = base::Err{HttpError{""}};
      if (code == CURLE_OK) {
        // Any completed exchange lands here, so a 4xx or 5xx status is still a success result
        // carrying that status.
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->response.status);
        result = std::move(t->response);
      } else if (t->too_large) {
        result = base::Err{HttpError{"response body larger than " + std::to_string(kMaxResponseBody) + " bytes"}};
      } else if (t->header_too_large || (code == CURLE_OUT_OF_MEMORY && !t->in_body)) {
        // libcurl gives up on a single header line longer than its limit with a bare "Out of memory";
        // before the body starts that is what it means.
        result = base::Err{HttpError{"response header larger than " + std::to_string(kMaxResponseHeader) + " bytes"}};
      } else {
        std::string text = t->error[0] ? t->error : curl_easy_strerror(code);
        result = base::Err{HttpError{"error sending request: " + text}};
      }
      // The callback is taken out and the Transfer destroyed first, so the easy handle is freed
      // before done runs.
      auto done = std::move(t->done);
      t.reset();
      if (done) done(std::move(result));
    }
    // On stop, transfers already running and those queued since the swap all get "HTTP client
    // dropped" before the worker exits.
    if (stop->load()) {
      // The last handle went away: pending transfers are abandoned.
      for (auto& t : active) {
        curl_multi_remove_handle(shared->multi, t->easy);
        if (t->done) t->done(base::Err{HttpError{"HTTP client dropped"}});
      }
      active.clear();
      base::MutexLock lock(shared->mutex);
      for (auto& t : shared->queue) {
        if (t->done) t->done(base::Err{HttpError{"HTTP client dropped"}});
      }
      shared->queue.clear();
      break;
    }
    // Sleeps until libcurl has work, curl_multi_wakeup is called by send or ~Owner, or one second
    // passes.
    curl_multi_poll(shared->multi, nullptr, 0, 1000, nullptr);
  }
}

// Owned by every HttpClient copy; its destruction stops the worker.
struct Owner {
  Owner(std::shared_ptr<HttpClient::Shared> s, std::shared_ptr<std::atomic<bool>> f)
      : shared(std::move(s)), stop(std::move(f)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  std::shared_ptr<HttpClient::Shared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  ~Owner() {
    // The flag is set before the wake-up so that the woken worker sees it.
    stop->store(true);
    curl_multi_wakeup(shared->multi);
  }
};

// The process's client. Never destroyed: detached pool threads may send requests while the process exits.
struct ClientSlot {
  base::SharedMutex mutex;
  std::optional<HttpClient> client JORV_GUARDED_BY(mutex);
};
ClientSlot& client_slot() {
  // Allocated and never freed, so the slot stays valid for threads still using it while the
  // process exits.
  static ClientSlot* slot = new ClientSlot();
  return *slot;
}

}  // namespace

base::Result<HttpClient, HttpError> HttpClient::build(std::string user_agent) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->user_agent = std::move(user_agent);
  shared->multi = curl_multi_init();
  if (!shared->multi) return base::Err{HttpError{"failed to create the HTTP client"}};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The worker holds its own references to Shared and the flag, so Shared outlives every
    // HttpClient until the worker exits.
    std::thread(run_worker, shared, stop).detach();
  } catch (const std::system_error& e) {
    return base::Err{HttpError{std::string("failed to start the HTTP client: ") + e.what()}};
  }
  // When the last HttpClient copy drops, ~Owner runs and stops the worker, whose own pointer still
  // keeps Shared alive.
  auto owner = std::make_shared<Owner>(shared, stop);
  // The client handle keeps the owner alive through an aliasing pointer to the shared state.
  return HttpClient(std::shared_ptr<Shared>(owner, shared.get()));
}

const std::string& HttpClient::user_agent() const { return shared_->user_agent; }

void HttpClient::send(HttpRequest request, HttpDone done) const {
  auto t = std::make_unique<Transfer>();
  t->done = std::move(done);
  t->easy = curl_easy_init();
  // This failure is reported at once on the calling thread, not on the worker.
  if (!t->easy) {
    t->done(base::Err{HttpError{"failed to create an HTTP request"}});
    return;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx comes back as the response.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, shared_->user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count()));
  // TLS: 1.2 or 1.3, full certificate and host-name checks, never relaxed.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &block_key_log);
  tls::TrustSource trust = tls::TrustSource::from_environment();
  if (!trust.uses_system_store()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, trust.cert_file.empty() ? nullptr : trust.cert_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, trust.cert_dir.empty() ? nullptr : trust.cert_dir.c_str());
    // libcurl keeps a loaded file's certificates for a day by its name alone; a renewed authority must be
    // trusted from the next request on. One small file per gateway request is read again.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  // The proxy decision is ours; curl must not consult the environment itself.
  auto [scheme, host] = scheme_and_host(request.url);
  auto proxy = proxy_for(ProxyEnvironment::from_environment(), scheme, host);
  // An empty string turns proxying off for this transfer when proxy_for finds none.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // "Expect:" with no value removes the header libcurl would otherwise add to requests with a
  // body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (request.method == "POST") {
    // The size is set before COPYPOSTFIELDS so libcurl copies exactly body.size() bytes, zero
    // bytes included, and request may then be destroyed.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  // t.get() stays valid after the push below, since moving the unique_ptr does not move the
  // Transfer.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  {
    base::MutexLock lock(shared_->mutex);
    shared_->queue.push_back(std::move(t));
  }
  // Wakes a worker sleeping in curl_multi_poll so the transfer starts without waiting out the
  // poll.
  curl_multi_wakeup(shared_->multi);
}

void HttpClient::send(HttpRequest request, std::shared_ptr<runtime::Runtime> runtime, HttpDone done) const {
  send(std::move(request),
       [runtime = std::move(runtime), done = std::move(done)](base::Result<HttpResponse, HttpError> r) {
         // The worker thread only posts; done then runs on the runtime's thread.
         auto result = std::make_shared<base::Result<HttpResponse, HttpError>>(std::move(r));
         runtime->post([done, result] { done(std::move(*result)); });
       });
}

base::Result<HttpResponse, HttpError> HttpClient::send_blocking(HttpRequest request) const {
  auto promise = std::make_shared<std::promise<base::Result<HttpResponse, HttpError>>>();
  auto future = promise->get_future();
  // Blocks until the worker runs the callback, so it must not be called from a done callback,
  // which runs on that same worker.
  send(std::move(request), [promise](base::Result<HttpResponse, HttpError> r) { promise->set_value(std::move(r)); });
  return future.get();
}

std::optional<HttpClient> http_client() {
  ClientSlot& slot = client_slot();
  base::ReaderLock lock(slot.mutex);
  // A copy sharing the same worker, or nothing before a successful build_http_client.
  return slot.client;
}

base::VoidResult<HttpError> build_http_client(std::string user_agent) {
  // If building fails, the client already in the slot stays.
  JORV_TRY(HttpClient client, HttpClient::build(std::move(user_agent)));
  std::optional<HttpClient> previous;
  {
    ClientSlot& slot = client_slot();
    base::WriterLock lock(slot.mutex);
    previous = std::move(slot.client);
    slot.client = std::move(client);
  }
  return base::ok();  // a replaced client is released outside the lock
}

std::string default_user_agent() { return "brenn-client-lib/2.1.0"; }

}  // namespace brenn::common::http
