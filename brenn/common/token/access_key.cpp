/*
 * Encodes, checks and decodes access keys, and derives Ed25519 key pairs, signatures and key ids
 * from them with OpenSSL. generate_access_key and signing_key_from_access_key share one layout:
 * version byte 1, then 31 random bytes, then a CRC-8 over those 31 bytes. Both treat bytes 1 to 32
 * as the seed for KeyPair::from_seed, so the checksum byte is also the seed's last byte. Buffers
 * that held key bytes are cleansed by Wipe on scope exit, and EVP objects are freed through the
 * deleters declared here.
 */
#include "brenn/common/token/access_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <vector>

#include "base/base64.hpp"
#include "base/panic.hpp"
#include "brenn/common/random.hpp"

namespace brenn::common::token {
namespace {

// Entry i is the register after eight shifts of byte i, with the polynomial xored in whenever the
// top bit falls out, so crc8 can consume a whole byte with one lookup.
constexpr std::array<std::uint8_t, 256> make_crc8_table() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b) c = static_cast<std::uint8_t>((c & 0x80) ? ((c << 1) ^ 0x31) : (c << 1));
    t[static_cast<std::size_t>(i)] = c;
  }
  return t;
}
constexpr auto kCrc8Table = make_crc8_table();

// Wipes a buffer that held key material when it goes out of scope.
template <class Buffer>
struct Wipe {
  Buffer& buffer;
  // Holds a reference, not a copy, so it must be declared after the buffer it wipes; it is then
  // destroyed first, while the buffer still exists.
  ~Wipe() {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t reg = 0xFF;
  // The CRC is not reflected and has no final xor, and shifting an 8-bit register by eight bits
  // leaves nothing behind; so the new register is simply the table entry for the old register
  // xored with the byte.
  for (std::uint8_t b : bytes) reg = kCrc8Table[reg ^ b];
  return reg;
}

std::optional<KeyPair> KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!raw) return std::nullopt;
  KeyPair pair;
  pair.private_key_.reset(raw, PkeyFree{});
  std::size_t len = pair.public_key_.size();
  // The public half is copied out and rebuilt as a separate public-only key object, which verify
  // uses. A length other than 32 drops the whole pair.
  if (EVP_PKEY_get_raw_public_key(raw, pair.public_key_.data(), &len) != 1 || len != 32) return std::nullopt;
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pair.public_key_.data(), 32);
  if (!pub) return std::nullopt;
  pair.public_only_.reset(pub, PkeyFree{});
  return pair;
}

std::array<std::uint8_t, 64> KeyPair::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // Ed25519 takes no digest, so init gets null for it and signing is a single EVP_DigestSign call.
  // Any failure panics rather than returning a short signature.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    base::panic("Ed25519 signing failed");
  }
  return sig;
}

bool KeyPair::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  // Wrong lengths are rejected before any OpenSSL object is made; only allocation failure panics.
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) base::panic("out of memory");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_only_.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::string generate_access_key() {
  std::array<std::uint8_t, 33> key{};
  Wipe<std::array<std::uint8_t, 33>> wipe{key};
  key[0] = 1;
  random_fill(std::span<std::uint8_t>(key.data() + 1, 31));
  key[32] = crc8(std::span<const std::uint8_t>(key.data() + 1, 31));
  return base::base64::encode(key, base::base64::Alphabet::Standard);
}

std::string key_id_of(const std::array<std::uint8_t, 32>& public_key) {
  std::array<std::uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(public_key.data(), public_key.size(), digest.data());
  std::array<std::uint8_t, 9> id{};
  id[0] = 1;
  for (std::size_t j = 0; j < 8; ++j) {
    std::uint8_t folded = 0;
    // Output byte j is the xor of digest bytes j, j+8, …, j+56, so all 64 digest bytes feed the 8.
    // With the leading 1, the 9 bytes encode to 12 characters.
    for (std::size_t k = 0; k < 8; ++k) folded ^= digest[j + 8 * k];
    id[1 + j] = folded;
  }
  return base::base64::encode(id, base::base64::Alphabet::Standard);
}

std::string public_key_text(const KeyPair& key_pair) {
  return base::base64::encode(key_pair.public_key(), base::base64::Alphabet::UrlSafeNoPad);
}

base::Result<SigningKey, TokenError> signing_key_from_access_key(std::string_view text) {
  auto decoded = base::base64::decode(text, base::base64::Alphabet::Standard);
  if (!decoded.ok()) return base::Err{TokenError::invalid_base64(decoded.error())};
  std::vector<std::uint8_t>& bytes = decoded.value();
  Wipe<std::vector<std::uint8_t>> wipe{bytes};
  // The size is tested first, so the index reads that follow stay inside the 33 bytes.
  if (bytes.size() != 33 || bytes[0] != 1 ||
      crc8(std::span<const std::uint8_t>(bytes.data() + 1, 31)) != bytes[32]) {
    return base::Err{TokenError::malformed()};
  }
  auto pair = KeyPair::from_seed(std::span<const std::uint8_t, 32>(bytes.data() + 1, 32));
  if (!pair) return base::Err{TokenError::malformed()};
  SigningKey key;
  key.key_id = key_id_of(pair->public_key());
  key.key_pair = std::move(pair);
  return key;
}

}  // namespace brenn::common::token
