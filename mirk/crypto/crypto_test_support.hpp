// Small helpers shared by the encryption tests: fixed keys and sealing into fresh buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mirk/crypto/decryption.hpp"
#include "mirk/crypto/encryption.hpp"

namespace mirk::crypto::test {

using Bytes = std::vector<std::uint8_t>;

// Raw bytes of the string, with no terminator.
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A master key from a fixed byte pattern: the real derivation is slow and is checked elsewhere.
inline MasterKey fixed_master(std::uint8_t seed) {
  // Byte i is seed + 7i modulo 256, so different seeds give different keys.
  std::array<std::uint8_t, kKeyLen> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i * 7);
  return std::make_shared<const SecretKey>(std::span<const std::uint8_t, kKeyLen>(raw));
}

inline Salt fixed_salt(std::uint8_t seed) {
  Salt s{};
  // Salt byte i is seed XOR 13i, truncated to a byte.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return s;
}

enum class Kind { Message, UserData, Datagram };

// Seals into a buffer of payload.size() + slack bytes and trims it to the length written; slack
// must cover the kind's overhead, 72 bytes by default.
inline CryptoResult<Bytes> seal(Encryptor& e, Kind kind, const Bytes& payload, std::size_t slack = 72) {
  Bytes out(payload.size() + slack);
  CryptoResult<std::size_t> n = kind == Kind::Message    ? encrypt_message(e, payload, out)
                                : kind == Kind::UserData ? encrypt_user_data(e, payload, out)
                                                         : encrypt_datagram(e, payload, out);
  if (!n.ok()) return Err{n.error()};
  out.resize(n.value());
  return out;
}

inline CryptoResult<Bytes> open(Decryptor& d, Kind kind, std::uint32_t sender, const Bytes& data) {
  // The output starts at the record's length and is trimmed to the length the opener reports;
  // errors are passed on unchanged.
  Bytes out(data.size());
  CryptoResult<std::size_t> n = kind == Kind::Message    ? d.decrypt_message(sender, data, out)
                                : kind == Kind::UserData ? d.decrypt_user_data(sender, data, out)
                                                         : d.decrypt_datagram(sender, data, out);
  if (!n.ok()) return Err{n.error()};
  out.resize(n.value());
  return out;
}

}  // namespace mirk::crypto::test
