// The TLS client configuration of the module: certificate verification against the system roots (or
// the roots named by SSL_CERT_FILE / SSL_CERT_DIR), the two relaxations a room's connect options may ask
// for, ALPN, and no key logging. The QUIC layer builds its GnuTLS sessions from it.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace brenn::common::tls {

enum class Verifier {
  Platform,        // chain to a trusted root, validity dates, server-auth usage and the server name
  IgnoreHostname,  // as Platform, but a certificate issued for another name is accepted
  None,            // every certificate is accepted (only when the connect options ask for it)
};

// Where the trusted roots come from: SSL_CERT_FILE and SSL_CERT_DIR when either is set, else the system
// store.
struct TrustSource {
  std::string cert_file;
  std::string cert_dir;
  static TrustSource from_environment();
  bool uses_system_store() const { return cert_file.empty() && cert_dir.empty(); }
};

class ClientConfig {
 public:
  ClientConfig(std::vector<std::string> alpn, Verifier verifier, gnutls_certificate_credentials_t credentials,
               std::shared_ptr<void> credentials_owner);

  Verifier verifier() const { return verifier_; }
  const std::vector<std::string>& alpn() const { return alpn_; }
  // "NoVerifier", "PlatformVerifier" or "IgnoreHostname(PlatformVerifier)".
  std::string verifier_debug() const;
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  std::vector<std::string> alpn_;
  Verifier verifier_;
  gnutls_certificate_credentials_t credentials_;
  std::shared_ptr<void> credentials_owner_;
};

// Builds a client configuration. The environment is read on each call, and the files SSL_CERT_FILE and
// SSL_CERT_DIR name are loaded again when they changed since the previous call (so a long-lived process
// trusts a renewed authority from its next connection on); the system's store is loaded once. A trust store
// that cannot be loaded is a broken invariant (Panic with "platform certificate verifier"); certificate
// failures surface during the handshake.
std::shared_ptr<const ClientConfig> tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                                      bool allow_invalid_hostnames);

// One GnuTLS client session configured from a ClientConfig: credentials, protocol versions (TLS 1.3 only
// for QUIC), SNI, ALPN, verification and a key log that records nothing (SSLKEYLOGFILE is never honoured).
class ClientSession {
 public:
  static base::Result<std::unique_ptr<ClientSession>, std::string> create(std::shared_ptr<const ClientConfig> config,
                                                                          const std::string& server_name, bool quic);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  gnutls_session_t native() const { return session_; }
  // Why the handshake failed, as far as certificate verification is concerned; empty when verification
  // did not fail.
  std::string verification_failure() const;
  // The ALPN protocol the server selected, empty when none.
  std::string selected_alpn() const;

 private:
  ClientSession() = default;
  std::shared_ptr<const ClientConfig> config_;
  gnutls_session_t session_ = nullptr;
  std::string server_name_;
  std::vector<gnutls_typed_vdata_st> verify_data_;
};

}  // namespace brenn::common::tls
