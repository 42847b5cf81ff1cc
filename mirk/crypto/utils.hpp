// Shared building blocks of the end-to-end encryption: the error type, payload kinds, record constants, the
// master key, key derivation and the AES-256-GCM key with its reusable cipher context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/types.h>

#include "base/result.hpp"

namespace mirk::crypto {

enum class CryptoError {
  InvalidFormat,
  UnexpectedEnd,
  RandomFailed,
  AuthenticationFailed,
  Replayed,
  UnencryptedData,
  EncryptedData,
  MissingMasterKey,
  MissingPeerKey,
};

// The error's display text, as callers show it.
std::string_view display(CryptoError error);

template <class T>
using CryptoResult = base::Result<T, CryptoError>;
using base::Err;
using base::Unit;

// The kind of a sealed payload: indexes the sending counters and the receive windows and enters the nonce.
enum class PayloadKind : std::uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr std::size_t kPayloadKinds = 3;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kSaltLen = 32;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::uint32_t kMasterKeyIterations = 600000;
inline constexpr std::uint32_t kSenderKeyIterations = 600;
inline constexpr std::string_view kMasterKeySalt = "zeta_vault_origin_salt";

// "JORV", version 1, "Vek": the first bytes of every sealed message and user-data record.
inline constexpr std::array<std::uint8_t, 8> kRecordMagic = {0x4A, 0x4F, 0x52, 0x56, 0x01, 0x56, 0x65, 0x6B};
// "JORV" as a big-endian number; marks a sealed datagram body.
inline constexpr std::uint32_t kDatagramMarker = 0x4A4F5256;

// Output-area overheads the sealing operations need beyond the payload.
inline constexpr std::size_t kMessageOverhead = 35;
inline constexpr std::size_t kUserDataOverhead = 69;
inline constexpr std::size_t kDatagramOverhead = 34;

using Salt = std::array<std::uint8_t, kSaltLen>;

// 32 secret bytes, wiped when released.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kKeyLen> bytes);
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  std::span<const std::uint8_t, kKeyLen> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeyLen> mutable_bytes() { return bytes_; }
  // Constant-time comparison.
  bool equals(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

// The master key derived from the room password; shared by the cipher and the room's crypto state.
using MasterKey = std::shared_ptr<const SecretKey>;

// True when both are absent, or both present with equal bytes (compared in constant time).
bool same_master_key(const MasterKey& a, const MasterKey& b);

// PBKDF2-HMAC-SHA256 of the password with the master-key salt, 600000 rounds. Never fails. Slow: callers
// on a Python thread release the GIL around it.
MasterKey derive_master_key(std::span<const std::uint8_t> password);

// An AES-256-GCM key with one cipher context, set up once and reused for every record. Not thread-safe:
// the owner serialises access (the room's crypto-state lock).
class GcmKey {
 public:
  explicit GcmKey(std::span<const std::uint8_t, kKeyLen> key);
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;
  ~GcmKey();

  // Encrypts data in place and writes the tag. False when the cipher refuses.
  bool seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
            std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLen> tag);
  // Decrypts ciphertext into out (same length; may be the same memory). False when the tag does not verify.
  bool open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, kTagLen> tag,
            std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// PBKDF2-HMAC-SHA256 of the master key with the given salt, 600 rounds, as an AES-256-GCM key. Derives
// both this peer's sending key and the receive key of a peer from its salt.
std::unique_ptr<GcmKey> derive_sender_key(const SecretKey& master, std::span<const std::uint8_t> salt);
// The same derivation's 32 bytes, for a key derived on one thread and put to use on another.
std::unique_ptr<SecretKey> derive_sender_key_bytes(const SecretKey& master, std::span<const std::uint8_t> salt);

// The 12-byte nonce of a record: counter little-endian, then 0, then kind + 1, then zeros.
std::array<std::uint8_t, kNonceLen> make_nonce(std::uint32_t counter, PayloadKind kind);

// Fills the area from the operating system's random source; RandomFailed when it fails.
CryptoResult<Unit> fill_random(std::span<std::uint8_t> out);

namespace test_hooks {
// Replaces the random source (for failure tests); nullptr restores the operating system's.
using RandomSource = bool (*)(std::span<std::uint8_t>);
void set_random_source(RandomSource source);
// Called on the deriving thread at the start of every sender key's derivation; nullptr: none.
using DeriveObserver = void (*)();
void set_derive_observer(DeriveObserver observer);
}  // namespace test_hooks

}  // namespace mirk::crypto
