/*
 * Builds and drives the sending state. An Encryptor gets a salt, random or given, and a key
 * derived from the master key and that salt. Each encrypt function frames its payload and hands
 * the writer to seal_record, which advances the per-kind counter, seals in place, and counts
 * packets and bytes for needs_renewal. Without a master key the state stays unkeyed, and every
 * encrypt function copies its input unchanged. A counter only grows under one key; once it is used
 * up, sealing of that kind fails until a new Encryptor replaces the old one.
 */
#include "mirk/crypto/encryption.hpp"

#include <cstring>
#include <limits>

namespace mirk::crypto {

namespace dg = brenn::common::datagram;
using framing::Writer;

CryptoResult<Encryptor> new_encryptor(const SecretKey& master) {
  Salt salt;
  // A failed random source yields no encryptor rather than one sealed under a salt that was never
  // filled.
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
  // A null master key gives the default, unkeyed state, whose encrypt calls copy data through
  // unchanged.
  if (!master) return Encryptor{};
  return new_encryptor(*master);
}

bool needs_renewal(const Encryptor& e) {
  if (!e.keyed) return false;
  // The comparison is strict, so renewal is asked for from the 1000000th sealed record, not the
  // 999999th.
  if (e.packets > kRenewAfterPackets || e.bytes > kRenewAfterBytes) return true;
  for (const auto c : e.counters) {
    // This is the same limit at which seal_record starts refusing, so renewal is asked for just as
    // sealing of that kind would begin to fail.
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
  // The counter is advanced before the output checks, so a record that then fails to fit still
  // uses its value up.
  const std::uint32_t c = ++counter;
  // Keeps payload plus tag within the 32-bit bin length; a payload one byte longer than the
  // maximum minus kTagLen is refused.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() - kTagLen) return Err{CryptoError::UnexpectedEnd};
  const auto sealed_len = static_cast<std::uint32_t>(payload.size() + kTagLen);
  if (!w.put_uint(c) || !w.put_bin_header(sealed_len)) return Err{CryptoError::UnexpectedEnd};
  // Everything already in the writer, from the record's first byte through the bin header, becomes
  // the authenticated data.
  const std::size_t aad_len = w.size();
  if (w.remaining() < sealed_len) return Err{CryptoError::UnexpectedEnd};
  std::uint8_t* data = w.data() + aad_len;
  // The plaintext is placed where the ciphertext goes and sealed in place; memmove tolerates a
  // payload that already overlaps out.
  if (!payload.empty()) std::memmove(data, payload.data(), payload.size());
  w.skip(sealed_len);
  const auto nonce = make_nonce(c, kind);
  // The tag goes directly behind the ciphertext, into the kTagLen bytes that the bin length
  // reserved for it.
  if (!e.key->seal(nonce, {w.data(), aad_len}, {data, payload.size()},
                   std::span<std::uint8_t, kTagLen>(data + payload.size(), kTagLen))) {
    return Err{CryptoError::AuthenticationFailed};
  }
  // The statistics grow only when sealing succeeds.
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

CryptoResult<std::size_t> encrypt_datagram(Encryptor& e, const dg::OutgoingDatagram& d, std::span<std::uint8_t> out) {
  const std::span<const std::uint8_t> plain = d.split.rest;
  if (!e.keyed) return copy_plain(plain, out);
  // This check comes before the pass-through tags, so an empty datagram, or one whose first byte
  // is at or past kTagEnd, is refused without touching a counter.
  if (plain.empty() || plain[0] >= dg::kTagEnd) return Err{CryptoError::InvalidFormat};
  // Position updates are read by the server, socket messages are the application's own: neither is sealed.
  if (plain[0] == dg::kPositionUpdateTag || plain[0] == dg::kSocketTag) return copy_plain(plain, out);
  // Without a readable header the datagram cannot be split into header and body, so it is refused
  // rather than sealed whole.
  if (d.header() == nullptr) return Err{CryptoError::InvalidFormat};
  const std::size_t header_end = d.header_end();
  Writer w(out);
  // The header stays readable, followed by the sealed-opening tag and the 32-bit marker; all of
  // them become the record's authenticated data.
  if (!w.put(plain.first(header_end)) || !w.put(dg::kSealedOpening) || !w.put_uint32(kDatagramMarker)) {
    return Err{CryptoError::UnexpectedEnd};
  }
  // Only the body behind the header is sealed, under the Datagram counter.
  auto sealed = seal_record(e, w, d.after_header, PayloadKind::Datagram);
  if (!sealed.ok()) return Err{sealed.error()};
  return w.size();
}

CryptoResult<std::size_t> encrypt_datagram(Encryptor& e, std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
  // Unkeyed, the bytes are copied without being read, so even a malformed datagram passes.
  if (!e.keyed) return copy_plain(d, out);
  return encrypt_datagram(e, dg::read_after_prefix(d), out);
}

}  // namespace mirk::crypto
