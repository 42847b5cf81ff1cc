#include "mirk/crypto/encryption.hpp"

#include <cstring>
#include <limits>

namespace mirk::crypto {

using framing::Reader;
using framing::Writer;

CryptoResult<Encryptor> new_encryptor(const SecretKey& master) {
  Salt salt;
  if (!fill_random(salt).ok()) return Err{CryptoError::RandomFailed};
  return encryptor_with_salt(master, salt);
}

Encryptor encryptor_with_salt(const SecretKey& master, const Salt& salt) {
  Encryptor e;
  e.keyed = true;
  e.salt = salt;
  e.key = derive_sender_key(master, salt);
  return e;
}

CryptoResult<Encryptor> encryptor_from_master_key(const MasterKey& master) {
  if (!master) return Encryptor{};
  return new_encryptor(*master);
}

bool needs_renewal(const Encryptor& e) {
  if (!e.keyed) return false;
  if (e.packets > kRenewAfterPackets || e.bytes > kRenewAfterBytes) return true;
  for (const auto c : e.counters) {
    if (c >= std::numeric_limits<std::uint32_t>::max() - 1) return true;
  }
  return false;
}

CryptoResult<Unit> seal_record(Encryptor& e, Writer& w, std::span<const std::uint8_t> payload, PayloadKind kind) {
  auto& counter = e.counters[static_cast<std::size_t>(kind)];
  // The counter must never wrap under one key, and 0xFFFFFFFF is refused by every receiver: once the
  // counter is used up the sealing fails until the key is renewed.
  if (counter >= std::numeric_limits<std::uint32_t>::max() - 1) {
    counter = std::numeric_limits<std::uint32_t>::max();
    return Err{CryptoError::AuthenticationFailed};
  }
  const std::uint32_t c = ++counter;
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() - kTagLen) return Err{CryptoError::UnexpectedEnd};
  const auto sealed_len = static_cast<std::uint32_t>(payload.size() + kTagLen);
  if (!w.put_uint(c) || !w.put_bin_header(sealed_len)) return Err{CryptoError::UnexpectedEnd};
  const std::size_t aad_len = w.size();
  if (w.remaining() < sealed_len) return Err{CryptoError::UnexpectedEnd};
  std::uint8_t* data = w.data() + aad_len;
  if (!payload.empty()) std::memmove(data, payload.data(), payload.size());
  w.skip(sealed_len);
  const auto nonce = make_nonce(c, kind);
  if (!e.key->seal(nonce, {w.data(), aad_len}, {data, payload.size()},
                   std::span<std::uint8_t, kTagLen>(data + payload.size(), kTagLen))) {
    return Err{CryptoError::AuthenticationFailed};
  }
  e.packets += 1;
  e.bytes += sealed_len;
  return Unit{};
}

namespace {

CryptoResult<std::size_t> copy_plain(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
  if (out.size() < payload.size()) return Err{CryptoError::UnexpectedEnd};
  if (!payload.empty()) std::memmove(out.data(), payload.data(), payload.size());
  return payload.size();
}

// The header of a datagram of an unknown tag: a non-negative integer, then an array of position arrays of
// at most four integers each.
bool pass_unknown_header(Reader& r) {
  if (!r.read_non_negative()) return false;
  const auto positions = r.read_array_header();
  if (!positions) return false;
  for (std::uint32_t i = 0; i < *positions; ++i) {
    const auto fields = r.read_array_header();
    if (!fields || *fields > 4) return false;
    for (std::uint32_t j = 0; j < *fields; ++j) {
      if (!r.read_i64_range()) return false;
    }
  }
  return true;
}

}  // namespace

CryptoResult<std::size_t> encrypt_message(Encryptor& e, std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out) {
  if (!e.keyed) return copy_plain(payload, out);
  Writer w(out);
  if (!w.put(kRecordMagic) || !w.put(0x92)) return Err{CryptoError::UnexpectedEnd};
  auto sealed = seal_record(e, w, payload, PayloadKind::Message);
  if (!sealed.ok()) return Err{sealed.error()};
  return w.size();
}

CryptoResult<std::size_t> encrypt_user_data(Encryptor& e, std::span<const std::uint8_t> payload,
                                            std::span<std::uint8_t> out) {
  if (!e.keyed) return copy_plain(payload, out);
  Writer w(out);
  if (!w.put(kRecordMagic) || !w.put(0x93) || !w.put(0xC4) || !w.put(static_cast<std::uint8_t>(kSaltLen)) ||
      !w.put(e.salt)) {
    return Err{CryptoError::UnexpectedEnd};
  }
  auto sealed = seal_record(e, w, payload, PayloadKind::UserData);
  if (!sealed.ok()) return Err{sealed.error()};
  return w.size();
}

CryptoResult<std::size_t> encrypt_datagram(Encryptor& e, std::span<const std::uint8_t> d,
                                           std::span<std::uint8_t> out) {
  if (!e.keyed) return copy_plain(d, out);
  if (d.empty() || d[0] >= 0x80) return Err{CryptoError::InvalidFormat};
  const std::uint8_t tag = d[0];
  if (tag == 0 || tag == 2) return copy_plain(d, out);
  Reader r(d, 1);
  const bool header_ok = tag == 1 ? r.skip_values(2) : pass_unknown_header(r);
  if (!header_ok) return Err{CryptoError::InvalidFormat};
  const std::size_t header_end = r.pos();
  Writer w(out);
  if (!w.put(d.first(header_end))) return Err{CryptoError::UnexpectedEnd};
  if (!w.put(0x81) || !w.put(0x06) || !w.put(0x93) || !w.put_uint32(kDatagramMarker)) {
    return Err{CryptoError::UnexpectedEnd};
  }
  auto sealed = seal_record(e, w, d.subspan(header_end), PayloadKind::Datagram);
  if (!sealed.ok()) return Err{sealed.error()};
  return w.size();
}

}  // namespace mirk::crypto
