/*
 * Implements the header's crypto primitives: error texts, a 32-byte key wiped on release,
 * PBKDF2-HMAC-SHA256 derivation of the master key from a password and of sender keys from the
 * master key and a salt, and AES-256-GCM on one cipher context that keeps its key and takes a
 * fresh nonce per record. Nonces combine a 32-bit counter with the payload kind. Random bytes come
 * from getrandom unless a test hook replaces the source; a second hook observes each sender-key
 * derivation, and both hooks are atomic function pointers.
 */
#include "mirk/crypto/utils.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/panic.hpp"

namespace mirk::crypto {

std::string_view display(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidFormat: return "invalid format";
    case CryptoError::UnexpectedEnd: return "unexpected end of data";
    case CryptoError::RandomFailed: return "failed to get randomized value";
    case CryptoError::AuthenticationFailed: return "data authentication failed";
    case CryptoError::Replayed: return "data has been replayed, or is outside of the replay window";
    case CryptoError::UnencryptedData: return "received unecrypted data in an encrypted room";
    case CryptoError::EncryptedData: return "received encrypted data in an unencrypted room";
    case CryptoError::MissingMasterKey: return "missing master key to decrypt data";
    case CryptoError::MissingPeerKey: return "missing peer key to decrypt data";
  }
  return "unknown encryption error";
}

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyLen> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// OPENSSL_cleanse wipes the bytes in a way the compiler cannot drop as a dead store.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool SecretKey::equals(const SecretKey& other) const {
  // CRYPTO_memcmp takes the same time wherever the first differing byte lies; it only tells equal
  // from unequal, hence the comparison with zero.
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

bool same_master_key(const MasterKey& a, const MasterKey& b) {
  // An absent key equals only another absent key: (null, null) gives true, (null, key) false, and
  // bytes are compared only when both are present.
  if (!a || !b) return !a && !b;
  return a->equals(*b);
}

namespace {

void pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
            std::uint32_t iterations, std::span<std::uint8_t, kKeyLen> out) {
  // HMAC replaces a key longer than its block by the key's hash, so a password too long for OpenSSL's int
  // lengths gives the same result through its SHA-256.
  std::array<std::uint8_t, 32> hashed{};
  if (password.size() > static_cast<std::size_t>(INT32_MAX)) {
    unsigned int n = 0;
    if (EVP_Digest(password.data(), password.size(), hashed.data(), &n, EVP_sha256(), nullptr) != 1) {
      base::panic("SHA-256 failed");
    }
    password = hashed;
  }
  // A salt has no shorter equivalent form the way a password does, so an oversized one stops the
  // process.
  if (salt.size() > static_cast<std::size_t>(INT32_MAX)) base::panic("key derivation salt too long");
  // An empty password is a valid password; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t empty = 0;
  const auto* pass = password.empty() ? &empty : password.data();
  const auto* salt_ptr = salt.empty() ? &empty : salt.data();
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass), static_cast<int>(password.size()), salt_ptr,
                                   static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                                   static_cast<int>(out.size()), out.data());
  OPENSSL_cleanse(hashed.data(), hashed.size());
  if (ok != 1) base::panic("PBKDF2-HMAC-SHA256 failed");
}

}  // namespace

MasterKey derive_master_key(std::span<const std::uint8_t> password) {
  auto key = std::make_shared<SecretKey>();
  const auto* salt = reinterpret_cast<const std::uint8_t*>(kMasterKeySalt.data());
  pbkdf2(password, {salt, kMasterKeySalt.size()}, kMasterKeyIterations, key->mutable_bytes());
  // The shared_ptr to a mutable key converts to MasterKey, so holders can only read it.
  return key;
}

GcmKey::GcmKey(std::span<const std::uint8_t, kKeyLen> key) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) base::panic("out of memory creating a cipher context");
  // Cipher and direction come first, then the nonce length, then the key; the nonce itself is
  // given per record in seal and open, so the expanded key is reused.
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, 1) != 1) {
    // The context is freed here because the destructor does not run for an object whose
    // constructor did not complete.
    EVP_CIPHER_CTX_free(ctx_);
    base::panic("failed to set up AES-256-GCM");
  }
}

GcmKey::~GcmKey() { EVP_CIPHER_CTX_free(ctx_); }

namespace {

// EVP_CipherUpdate takes int lengths: feed long inputs in chunks.
constexpr std::size_t kChunk = std::size_t{1} << 30;

bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  while (len > 0) {
    // Chunks of 2^30 bytes keep each length within int. A null out makes OpenSSL take the input as
    // additional authenticated data, which is why out advances only when present.
    const std::size_t n = std::min(len, kChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1) return false;
    in += n;
    if (out != nullptr) out += n;
    len -= n;
  }
  return true;
}

}  // namespace

bool GcmKey::seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                  std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLen> tag) {
  int len = 0;
  // Giving only a nonce, with encryption selected, starts a new record on the same context and
  // keeps the key.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  if (!update(ctx_, nullptr, aad.data(), aad.size())) return false;
  if (!update(ctx_, data.data(), data.data(), data.size())) return false;
  // GCM writes no bytes at finalisation, so no output area is given; the tag exists only after
  // this call.
  if (EVP_CipherFinal_ex(ctx_, nullptr, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
}

bool GcmKey::open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kTagLen> tag,
                  std::uint8_t* out) {
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!update(ctx_, nullptr, aad.data(), aad.size())) return false;
  // Plaintext is written into out before the tag is checked: when this returns false, out holds
  // unverified bytes the caller must discard.
  if (!update(ctx_, out, ciphertext.data(), ciphertext.size())) return false;
  // The tag control takes a non-const pointer but only reads from it.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  // Final compares the computed tag with the one set above and fails on a mismatch.
  return EVP_CipherFinal_ex(ctx_, nullptr, &len) == 1;
}

std::unique_ptr<GcmKey> derive_sender_key(const SecretKey& master, std::span<const std::uint8_t> salt) {
  // The intermediate SecretKey is released, and so wiped, at the end of this statement, after the
  // cipher context has taken the key.
  return std::make_unique<GcmKey>(derive_sender_key_bytes(master, salt)->bytes());
}

namespace {
std::atomic<test_hooks::DeriveObserver> g_derive_observer{nullptr};
}  // namespace

void test_hooks::set_derive_observer(DeriveObserver observer) {
  g_derive_observer.store(observer, std::memory_order_release);
}

std::unique_ptr<SecretKey> derive_sender_key_bytes(const SecretKey& master, std::span<const std::uint8_t> salt) {
  // Acquire pairs with the release store in set_derive_observer, so an observer installed on
  // another thread is seen here.
  if (const auto observer = g_derive_observer.load(std::memory_order_acquire)) observer();
  auto derived = std::make_unique<SecretKey>();
  pbkdf2(master.bytes(), salt, kSenderKeyIterations, derived->mutable_bytes());
  return derived;
}

// Example: counter 0x01020304 with PayloadKind::UserData gives 04 03 02 01 00 02 and six zeros.
// Adding 1 keeps byte 5 nonzero, and different kinds give different nonces for the same counter.
std::array<std::uint8_t, kNonceLen> make_nonce(std::uint32_t counter, PayloadKind kind) {
  std::array<std::uint8_t, kNonceLen> nonce{};
  nonce[0] = static_cast<std::uint8_t>(counter);
  nonce[1] = static_cast<std::uint8_t>(counter >> 8);
  nonce[2] = static_cast<std::uint8_t>(counter >> 16);
  nonce[3] = static_cast<std::uint8_t>(counter >> 24);
  nonce[5] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
  return nonce;
}

namespace {

std::atomic<test_hooks::RandomSource> g_random_source{nullptr};

bool os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = out.size() - done;
    const ssize_t got = getrandom(out.data() + done, want, 0);
    if (got < 0) {
      // A read interrupted by a signal is retried; any other error fails the whole fill.
      if (errno == EINTR) continue;
      return false;
    }
    // A zero or oversized count would stall or overrun the loop, so it fails instead of being
    // retried.
    if (got == 0 || static_cast<std::size_t>(got) > want) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

CryptoResult<Unit> fill_random(std::span<std::uint8_t> out) {
  const auto source = g_random_source.load(std::memory_order_acquire);
  const bool ok = source != nullptr ? source(out) : os_random(out);
  if (!ok) return Err{CryptoError::RandomFailed};
  return Unit{};
}

void test_hooks::set_random_source(RandomSource source) { g_random_source.store(source, std::memory_order_release); }

}  // namespace mirk::crypto
