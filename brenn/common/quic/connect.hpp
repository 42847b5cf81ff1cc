// Turning a host name and port into an established QUIC connection: resolution off the runtime thread,
// address families alternated (IPv4 first), one attempt per address started 50 ms apart, the first
// handshake to finish wins; a refused TLS handshake on any address ends the race with that error at once,
// an address whose port is refused (ICMP) before its server answered drops out at once, and every dropped
// attempt sends its server a close. Also the request path of the session's CONNECT request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/quic/connection.hpp"
#include "brenn/common/quic/errors.hpp"

namespace brenn::common::quic {

inline constexpr const char* kConnectLogTarget = "brenn_common::quic::connect";

struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

// Orders addresses so that the families alternate, IPv4 first, as far as both families last.
void order_addresses(std::vector<SocketAddress>& addresses);
std::string address_text(const SocketAddress& address);

// Resolves host:port: an address literal directly, otherwise the system resolver on a blocking thread.
// done runs on the runtime's thread.
void resolve(const std::shared_ptr<runtime::Runtime>& runtime, const std::string& host, std::uint16_t port,
             std::function<void(base::Result<std::vector<SocketAddress>, IoError>)> done);

// A connect in progress. cancel() (any thread) drops every attempt; done is then never called.
class ConnectTask {
 public:
  virtual ~ConnectTask() = default;
  virtual void cancel() = 0;
};

using ConnectDone = std::function<void(base::Result<std::shared_ptr<Connection>, ConnectError>)>;

// Connects to host:port on the runtime (call on its thread). done runs once on the runtime's thread.
std::shared_ptr<ConnectTask> quic_connect(const std::shared_ptr<runtime::Runtime>& runtime, const std::string& host,
                                          std::uint16_t port, ConnectOptions options, ConnectDone done);

// The same race over already resolved addresses (in the given order).
std::shared_ptr<ConnectTask> connect_addresses(const std::shared_ptr<runtime::Runtime>& runtime,
                                               const std::string& host, std::vector<SocketAddress> addresses,
                                               ConnectOptions options, ConnectDone done);

// The path and query of the CONNECT request: "{path}?api-version={v1|v2}&version={}&platform={arch}-{os}&uid={}".
base::Result<std::string, ConnectError> connect_path(const std::string& server_uri, const std::string& client_version,
                                                     bool newer_api, const std::string& uid);

// Processor architecture and operating-system names of this build ("aarch64", "linux").
const char* build_arch();
const char* build_os();

}  // namespace brenn::common::quic
