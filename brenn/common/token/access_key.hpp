// Access keys: a version byte, 31 random bytes and a CRC-8 over them (33 bytes, 44 characters of
// standard Base64). Bytes 1 to 32 are the Ed25519 seed from which the signing key pair is derived; the
// key id names the key in token headers and the public-key text is what the service verifies with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "brenn/common/token/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace brenn::common::token {

// CRC-8, polynomial 0x31, initial value 0xFF, not reflected, no final xor (CRC-8/NRSC-5).
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

// An Ed25519 key pair (RFC 8032). The private half lives only inside the OpenSSL key object, which wipes
// it when the last copy of the pair is released. Copies share that object; signing is safe from any
// thread.
class KeyPair {
 public:
  // Derives the pair from a 32-byte seed; nullopt if the library refuses it.
  static std::optional<KeyPair> from_seed(std::span<const std::uint8_t, 32> seed);

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // Pure Ed25519 signature of `message` (64 bytes).
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
  // Verifies a signature with the public key; false for any signature that is not 64 bytes.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  friend bool operator==(const KeyPair& a, const KeyPair& b) { return a.public_key_ == b.public_key_; }

 private:
  std::shared_ptr<EVP_PKEY> private_key_;
  std::shared_ptr<EVP_PKEY> public_only_;
  std::array<std::uint8_t, 32> public_key_{};
};

struct SigningKey {
  std::string key_id;              // 12 characters of standard Base64
  std::optional<KeyPair> key_pair;
};

// A new access key text (44 characters) from the OS random source; panics if randomness fails.
std::string generate_access_key();

// Reads an access key text strictly: Base64, then length, version byte and checksum, in that order.
base::Result<SigningKey, TokenError> signing_key_from_access_key(std::string_view text);

// The key id text of a public key: 0x01 then SHA-512 of the key folded to 8 bytes, standard Base64.
std::string key_id_of(const std::array<std::uint8_t, 32>& public_key);

// The public key in URL-safe Base64 without padding (43 characters).
std::string public_key_text(const KeyPair& key_pair);

}  // namespace brenn::common::token
