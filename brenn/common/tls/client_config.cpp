#include "brenn/common/tls/client_config.hpp"

#include <gnutls/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/panic.hpp"
#include "base/thread_annotations.hpp"

namespace brenn::common::tls {
namespace {

// What the trust files looked like when their certificates were loaded: device, inode, size and the two
// change times of the file, of each folder and of each entry of a folder. Any difference (a renewed
// authority written in place or renamed over the old file, a certificate added to or removed from a
// folder) makes the next connection load them again; an unchanged stamp costs a few stat calls and no parse.
using TrustStamp = std::vector<std::array<std::int64_t, 7>>;

void stamp_path(const std::string& path, TrustStamp& stamp) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    stamp.push_back({-1, 0, 0, 0, 0, 0, 0});  // missing now: loading again finds it when it comes back
    return;
  }
  stamp.push_back({static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec});
}

std::vector<std::string> trust_dirs(const std::string& dirs) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) out.push_back(dirs.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TrustStamp trust_stamp(const TrustSource& source) {
  TrustStamp stamp;
  if (source.uses_system_store()) return stamp;  // the system's store is read once
  if (!source.cert_file.empty()) stamp_path(source.cert_file, stamp);
  for (const std::string& dir : trust_dirs(source.cert_dir)) {
    stamp_path(dir, stamp);
    // A file rewritten in place inside the folder changes the file, not the folder.
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) stamp_path(name, stamp);
  }
  return stamp;
}

struct LoadedTrust {
  TrustStamp stamp;
  std::shared_ptr<void> owner;
};

// Credentials are loaded per trust source and shared by every configuration made while its files stay as
// they were; a configuration keeps the credentials it was made with. The cache is never destroyed:
// detached pool threads may still make connections while the process exits.
struct CredentialCache {
  base::Mutex mutex;
  std::map<std::pair<std::string, std::string>, LoadedTrust> entries JORV_GUARDED_BY(mutex);
};
CredentialCache& credential_cache() {
  static CredentialCache* cache = new CredentialCache();
  return *cache;
}

std::shared_ptr<void> load_credentials(const TrustSource& source, gnutls_certificate_credentials_t* out) {
  // Stamped before loading: a file that changes while it is read is loaded again by the next connection.
  TrustStamp stamp = trust_stamp(source);
  CredentialCache& credentials = credential_cache();
  base::MutexLock lock(credentials.mutex);
  auto key = std::make_pair(source.cert_file, source.cert_dir);
  auto it = credentials.entries.find(key);
  if (it == credentials.entries.end() || it->second.stamp != stamp) {
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) base::panic("platform certificate verifier: out of memory");
    std::shared_ptr<void> owner(cred, [](void* p) {
      gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(p));
    });
    // A file or folder that holds no usable certificate leaves the store empty: every handshake then fails
    // verification, which is the safe outcome.
    if (source.uses_system_store()) {
      int rc = gnutls_certificate_set_x509_system_trust(cred);
      if (rc < 0) base::panic(std::string("platform certificate verifier: ") + gnutls_strerror(rc));
    } else {
      if (!source.cert_file.empty()) {
        gnutls_certificate_set_x509_trust_file(cred, source.cert_file.c_str(), GNUTLS_X509_FMT_PEM);
      }
      for (const std::string& dir : trust_dirs(source.cert_dir)) {
        gnutls_certificate_set_x509_trust_dir(cred, dir.c_str(), GNUTLS_X509_FMT_PEM);
      }
    }
    // Configurations made from the previous credentials keep them alive as long as they need them.
    it = credentials.entries.insert_or_assign(key, LoadedTrust{std::move(stamp), std::move(owner)}).first;
  }
  *out = static_cast<gnutls_certificate_credentials_t>(it->second.owner.get());
  return it->second.owner;
}

int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (gnutls_global_init() < 0) base::panic("installed provider");
  });
}

}  // namespace

TrustSource TrustSource::from_environment() {
  TrustSource s;
  if (const char* f = std::getenv("SSL_CERT_FILE")) s.cert_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR")) s.cert_dir = d;
  return s;
}

ClientConfig::ClientConfig(std::vector<std::string> alpn, Verifier verifier,
                           gnutls_certificate_credentials_t credentials, std::shared_ptr<void> credentials_owner)
    : alpn_(std::move(alpn)),
      verifier_(verifier),
      credentials_(credentials),
      credentials_owner_(std::move(credentials_owner)) {}

std::string ClientConfig::verifier_debug() const {
  switch (verifier_) {
    case Verifier::Platform: return "PlatformVerifier";
    case Verifier::IgnoreHostname: return "IgnoreHostname(PlatformVerifier)";
    case Verifier::None: return "NoVerifier";
  }
  return "PlatformVerifier";
}

std::shared_ptr<const ClientConfig> tls_client_config(std::vector<std::string> alpn, bool allow_invalid_certificates,
                                                      bool allow_invalid_hostnames) {
  ensure_global_init();
  Verifier verifier = allow_invalid_certificates ? Verifier::None
                      : allow_invalid_hostnames  ? Verifier::IgnoreHostname
                                                 : Verifier::Platform;
  gnutls_certificate_credentials_t cred = nullptr;
  std::shared_ptr<void> owner;
  if (verifier == Verifier::None) {
    // No roots are needed when nothing is checked.
    // Never destroyed, like the cache of loaded credentials.
    static std::once_flag once;
    static std::shared_ptr<void>* empty = nullptr;
    std::call_once(once, [] {
      gnutls_certificate_credentials_t c = nullptr;
      if (gnutls_certificate_allocate_credentials(&c) < 0) base::panic("platform certificate verifier: out of memory");
      empty = new std::shared_ptr<void>(c, [](void* p) {
        gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(p));
      });
    });
    owner = *empty;
    cred = static_cast<gnutls_certificate_credentials_t>(owner.get());
  } else {
    owner = load_credentials(TrustSource::from_environment(), &cred);
  }
  return std::make_shared<const ClientConfig>(std::move(alpn), verifier, cred, std::move(owner));
}

namespace {

// The protocol versions and algorithms of every session, parsed once per kind: a session takes a
// reference to the shared cache (GnuTLS counts them atomically) instead of a parsed copy of its own,
// which costs each connection about 8 kB and the parse. Never freed, like the loaded credentials.
gnutls_priority_t priority_cache(bool quic) {
  static const std::array<gnutls_priority_t, 2> caches = [] {
    std::array<gnutls_priority_t, 2> c{};
    const std::array<const char*, 2> texts = {"NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2",
                                              "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE"};
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (gnutls_priority_init(&c[i], texts[i], nullptr) < 0) base::panic("TLS priorities: invalid priority string");
    }
    return c;
  }();
  return caches[quic ? 1 : 0];
}

}  // namespace

base::Result<std::unique_ptr<ClientSession>, std::string> ClientSession::create(
    std::shared_ptr<const ClientConfig> config, const std::string& server_name, bool quic) {
  ensure_global_init();
  std::unique_ptr<ClientSession> s(new ClientSession());
  s->config_ = std::move(config);
  s->server_name_ = server_name;
  unsigned flags = GNUTLS_CLIENT;
  if (quic) flags |= GNUTLS_NO_END_OF_EARLY_DATA;
  int rc = gnutls_init(&s->session_, flags);
  if (rc < 0) {
    s->session_ = nullptr;
    return base::Err{std::string(gnutls_strerror(rc))};
  }
  rc = gnutls_priority_set(s->session_, priority_cache(quic));
  if (rc < 0) return base::Err{std::string(gnutls_strerror(rc))};
  rc = gnutls_credentials_set(s->session_, GNUTLS_CRD_CERTIFICATE, s->config_->credentials());
  if (rc < 0) return base::Err{std::string(gnutls_strerror(rc))};
  // Never write session secrets anywhere, whatever SSLKEYLOGFILE says.
  gnutls_session_set_keylog_function(s->session_, no_key_log);

  // SNI is sent for names, not for address literals.
  bool is_literal = server_name.find(':') != std::string::npos ||
                    server_name.find_first_not_of("0123456789.") == std::string::npos;
  if (!server_name.empty() && !is_literal) {
    rc = gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rc < 0) return base::Err{std::string(gnutls_strerror(rc))};
  }

  const auto& alpn = s->config_->alpn();
  if (!alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn) {
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                                      static_cast<unsigned>(p.size())});
    }
    rc = gnutls_alpn_set_protocols(s->session_, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rc < 0) return base::Err{std::string(gnutls_strerror(rc))};
  }

  if (s->config_->verifier() != Verifier::None) {
    // GnuTLS keeps pointers to these elements for the life of the session.
    if (s->config_->verifier() == Verifier::Platform) {
      s->verify_data_.push_back(gnutls_typed_vdata_st{
          GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(s->server_name_.data()), 0});
    }
    s->verify_data_.push_back(gnutls_typed_vdata_st{
        GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0});
    gnutls_session_set_verify_cert2(s->session_, s->verify_data_.data(), static_cast<unsigned>(s->verify_data_.size()),
                                    0);
  }
  return s;
}

ClientSession::~ClientSession() {
  if (session_) gnutls_deinit(session_);
}

std::string ClientSession::verification_failure() const {
  if (!session_ || config_->verifier() == Verifier::None) return {};
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) return {};
  gnutls_datum_t out{};
  std::string text = "invalid peer certificate";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
    text += ": ";
    text.append(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
  }
  return text;
}

std::string ClientSession::selected_alpn() const {
  gnutls_datum_t proto{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_, &proto) < 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace brenn::common::tls
