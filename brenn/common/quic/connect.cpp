/*
 * Resolves a host name, then races one QUIC connection attempt per address and reports the first
 * handshake to complete. resolve hands back a parsed literal at once, or else runs getaddrinfo
 * through the runtime's blocking pool. quic_connect orders the addresses and passes them to a
 * shared Race. The Race launches staggered attempts and counts their failures. When one attempt
 * wins, or the race ends, it closes the other attempts. The file also builds the CONNECT request
 * path from a server URI and the build's architecture and OS names.
 */
#include "brenn/common/quic/connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "brenn/common/tls/client_config.hpp"

namespace brenn::common::quic {
namespace {

// The caller builds the message either way; only emitting it depends on logging being enabled.
void trace(std::string message) {
  if (base::log_enabled()) base::log_event(kConnectLogTarget, base::Level::Trace, message);
}

// Returns true so that parse_literal can return the result of the store directly.
template <class Sockaddr>
bool store(const Sockaddr& address, SocketAddress& out) {
  std::memcpy(&out.storage, &address, sizeof address);
  out.length = sizeof address;
  return true;
}

// Strips brackets first, so "[::1]" parses as "::1". IPv4 is tried before IPv6. A host name yields
// false and goes to the resolver.
bool parse_literal(const std::string& host, std::uint16_t port, SocketAddress& out) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) return store(v4, out);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) return store(v6, out);
  return false;
}

// EAI_SYSTEM means the reason is in errno. Entries of other families, or too long for
// sockaddr_storage, are skipped, so a successful lookup can still return an empty list; start
// reports that as InvalidServerName.
base::Result<std::vector<SocketAddress>, IoError> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return base::Err{IoError::from_errno(errno)};
    return base::Err{IoError::other(std::string("failed to lookup address information: ") + gai_strerror(rc))};
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// The close code of a dropped attempt (HTTP/3's H3_NO_ERROR; before the handshake completes QUIC carries
// it as an APPLICATION_ERROR transport close).
constexpr std::uint64_t kH3NoError = 0x100;

// Owned through shared_ptr by the returned task and by every pending timer and handshake callback.
// finished_ allows a single outcome; cancelled_ is atomic because cancel may come from any thread.
class Race : public ConnectTask, public std::enable_shared_from_this<Race> {
 public:
  Race(std::shared_ptr<runtime::Runtime> runtime, std::string host, ConnectOptions options, ConnectDone done)
      : runtime_(std::move(runtime)), host_(std::move(host)), options_(options), done_(std::move(done)) {}

  // The flag is set before the dispatch so that a finish running in the meantime already withholds
  // done.
  void cancel() override {
    cancelled_ = true;
    runtime_->dispatch([self = shared_from_this()] { self->stop_all(nullptr); });
  }

  bool cancelled() const { return cancelled_; }

  // Attempt i starts i × 50 ms after this call: address 0 at once, address 1 at 50 ms, address 2
  // at 100 ms. attempts_ and remaining_ are sized before the first launch, because a launch can
  // fail synchronously and count itself down.
  void start(std::vector<SocketAddress> addresses) {
    if (cancelled_ || finished_) return;
    if (addresses.empty()) {
      finish(base::Err{ConnectError{ConnectError::InvalidServerName{
          IoError::other("failed to lookup address information: no address associated with the name")}}});
      return;
    }
    tls_ = tls::tls_client_config({"h3"}, options_.allow_invalid_certificates, options_.allow_invalid_hostnames);
    attempts_.resize(addresses.size());
    remaining_ = addresses.size();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      attempts_[i].address = addresses[i];
      if (i == 0) {
        launch(0);
        continue;
      }
      attempts_[i].timer = std::make_unique<asio::steady_timer>(runtime_->context());
      attempts_[i].timer->expires_after(std::chrono::milliseconds(50) * static_cast<int>(i));
      attempts_[i].timer->async_wait([self = shared_from_this(), i](const asio::error_code& ec) {
        // An error code means the timer was cancelled by stop_all. finished_ covers an attempt
        // that won or failed the race in the meantime.
        if (ec || self->finished_) return;
        self->launch(i);
      });
    }
  }

  // done_ is moved out before the call, so a second finish, or a stop_all from within done, finds
  // nothing to call. A cancelled race drops the result.
  void finish(base::Result<std::shared_ptr<Connection>, ConnectError> result) {
    if (finished_) return;
    finished_ = true;
    auto done = std::move(done_);
    done_ = nullptr;
    if (done && !cancelled_) done(std::move(result));
  }

 private:
  // over marks an attempt already counted as failed, so a second report for it does not decrement
  // remaining_ again.
  struct Attempt {
    SocketAddress address;
    std::unique_ptr<asio::steady_timer> timer;
    std::shared_ptr<Connection> connection;
    bool over = false;
  };

  // A failure to create the connection counts as this attempt failing, just like a failed
  // handshake.
  void launch(std::size_t i) {
    Attempt& a = attempts_[i];
    std::string addr = address_text(a.address);
    trace("trying to establish connection to '" + host_ + "' at " + addr);
    auto created = Connection::create(runtime_, host_, a.address, tls_);
    if (!created.ok()) {
      attempt_failed(i, std::move(created).error());
      return;
    }
    a.connection = std::move(created).value();
    if (base::log_enabled())
      trace("created endpoint with local address " + address_text(a.connection->local_address()));
    // The callback keeps the race alive while the handshake runs; the connection drops it once called.
    a.connection->start([self = shared_from_this(), i](base::VoidResult<ConnectError> r) {
      // Outcomes that arrive after another attempt won, or after the race stopped, are ignored.
      if (self->finished_) return;
      if (r.ok()) {
        self->won(i);
      } else {
        self->attempt_failed(i, std::move(r).error());
      }
    });
  }

  void attempt_failed(std::size_t i, ConnectError error) {
    Attempt& a = attempts_[i];
    if (a.over) return;
    a.over = true;
    trace("connecting to '" + host_ + "' at " + address_text(a.address) + " failed; " + error.display());
    --remaining_;
    // A refused TLS handshake is the server's answer for the name, not a fault of one path: the other
    // addresses serve the same name and certificate. Waiting for them would let an address that never
    // answers hold the result back until its handshake times out, and then report that time-out instead.
    if (remaining_ == 0 || error.is<ConnectError::TlsHandshake>()) {
      finish(base::Err{std::move(error)});
      stop_all(nullptr);
    }
  }

  // The local copy keeps the winner alive while done runs; the other attempts are stopped only
  // after done has been called.
  void won(std::size_t i) {
    auto winner = attempts_[i].connection;
    trace("established connection to '" + host_ + "' at " + address_text(attempts_[i].address));
    finish(winner);
    stop_all(winner.get());
  }

  // Drops every attempt except `keep`. An attempt still in its handshake says so to its server (a
  // CONNECTION_CLOSE), so that a server that answered on that path too does not keep the connection
  // until its idle time-out; abort() then releases what the close left (nothing on the runtime's thread).
  void stop_all(Connection* keep) {
    // Set here as well, so that cancellation alone makes every pending timer and handshake
    // callback return early.
    finished_ = true;
    for (auto& a : attempts_) {
      if (a.timer) a.timer->cancel();
      if (a.connection && a.connection.get() != keep) {
        a.connection->close(kH3NoError, "");
        a.connection->abort();
      }
      a.timer.reset();
      // The winner's connection stays in attempts_, so the race keeps its own reference to it.
      if (a.connection.get() != keep) a.connection.reset();
    }
    // On cancel, or when the race ends with no winner, this releases the callback without calling
    // it.
    if (!keep) done_ = nullptr;
  }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::string host_;
  ConnectOptions options_;
  ConnectDone done_;
  std::shared_ptr<const tls::ClientConfig> tls_;
  std::vector<Attempt> attempts_;
  std::size_t remaining_ = 0;
  bool finished_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// Greedy pass: each position that holds the wrong family pulls the next address of the wanted
// family forward. Once that family runs out, the remaining addresses stay as they are. For
// example, [v6a, v6b, v4a, v4b] becomes [v4a, v6b, v4b, v6a]; the swaps can put later addresses of
// a family ahead of earlier ones.
void order_addresses(std::vector<SocketAddress>& a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    int want = i % 2 == 0 ? AF_INET : AF_INET6;
    if (a[i].get()->sa_family == want) continue;
    std::size_t j = i + 1;
    while (j < a.size() && a[j].get()->sa_family != want) ++j;
    if (j == a.size()) return;
    std::swap(a[i], a[j]);
  }
}

// Formats IPv4 as "a.b.c.d:port" and IPv6 as "[addr]:port"; any other family gives "?".
// INET6_ADDRSTRLEN fits either form.
std::string address_text(const SocketAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.get()->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address.get());
    inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.get()->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
    inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return "?";
}

// A literal reaches done before resolve returns. The callback is held in a shared_ptr so that the
// failure path can still call it after the callback has been handed to spawn_blocking.
void resolve(const std::shared_ptr<runtime::Runtime>& runtime, const std::string& host, std::uint16_t port,
             std::function<void(base::Result<std::vector<SocketAddress>, IoError>)> done) {
  SocketAddress literal;
  if (parse_literal(host, port, literal)) {
    done(std::vector<SocketAddress>{literal});
    return;
  }
  using R = base::Result<std::vector<SocketAddress>, IoError>;
  auto shared_done = std::make_shared<std::function<void(R)>>(std::move(done));
  if (!runtime->spawn_blocking<R>([host, port] { return lookup(host, port); },
                                  [shared_done](R r) { (*shared_done)(std::move(r)); })) {
    (*shared_done)(base::Err{IoError::other("failed to start a name resolution thread")});
  }
}

// start runs immediately: the first attempt is launched before this returns, and an empty list
// finishes at once with InvalidServerName.
std::shared_ptr<ConnectTask> connect_addresses(const std::shared_ptr<runtime::Runtime>& runtime,
                                               const std::string& host, std::vector<SocketAddress> addresses,
                                               ConnectOptions options, ConnectDone done) {
  auto race = std::make_shared<Race>(runtime, host, options, std::move(done));
  race->start(std::move(addresses));
  return race;
}

std::shared_ptr<ConnectTask> quic_connect(const std::shared_ptr<runtime::Runtime>& runtime, const std::string& host,
                                          std::uint16_t port, ConnectOptions options, ConnectDone done) {
  trace("trying to resolve '" + host + ":" + std::to_string(port) + "'");
  // The race exists before resolution, so a cancel during the lookup already stops it. The
  // callback returns early once the race is cancelled.
  auto race = std::make_shared<Race>(runtime, host, options, std::move(done));
  resolve(runtime, host, port, [race, host](base::Result<std::vector<SocketAddress>, IoError> r) {
    if (race->cancelled()) return;
    if (!r.ok()) {
      race->finish(base::Err{ConnectError{ConnectError::InvalidServerName{std::move(r).error()}}});
      return;
    }
    auto addresses = std::move(r).value();
    order_addresses(addresses);
    if (base::log_enabled()) {
      std::string list;
      for (const auto& a : addresses) list += (list.empty() ? "" : ", ") + address_text(a);
      trace("resolved '" + host + "' to " + list);
    }
    race->start(std::move(addresses));
  });
  return race;
}

base::Result<std::string, ConnectError> connect_path(const std::string& server_uri, const std::string& client_version,
                                                     bool newer_api, const std::string& uid) {
  std::string rest = server_uri;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  std::string path;
  if (slash != std::string::npos && rest[slash] == '/') {
    path = rest.substr(slash);
    auto end = path.find_first_of("?#");
    if (end != std::string::npos) path = path.substr(0, end);
  }
  if (path.empty()) path = "/";
  std::string out = path + "?api-version=" + (newer_api ? "v2" : "v1") + "&version=" + client_version +
                    "&platform=" + build_arch() + "-" + build_os() + "&uid=" + uid;
  for (unsigned char c : out) {
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return base::Err{ConnectError{ConnectError::InvalidPath{path}}};
  }
  return out;
}

// Chosen at compile time from the compiler's predefined architecture macros.
const char* build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

const char* build_os() { return "linux"; }

}  // namespace brenn::common::quic
