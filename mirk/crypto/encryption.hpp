// The sending side: this peer's sending state and the sealing of messages, user data and datagram bodies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/crypto/framing.hpp"
#include "mirk/crypto/utils.hpp"

namespace mirk::crypto {

inline constexpr std::uint64_t kRenewAfterPackets = 999999;
inline constexpr std::uint64_t kRenewAfterBytes = 2147483647;

// The sending state: salt, key, per-kind counters and the statistics that decide renewal. Always replaced
// whole; only the sealing operations change it.
struct Encryptor {
  bool keyed = false;
  Salt salt{};
  std::unique_ptr<GcmKey> key;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::array<std::uint32_t, kPayloadKinds> counters{};  // counter of the last record of each kind
};

// A keyed sending state with a fresh random salt; RandomFailed when the random source fails.
CryptoResult<Encryptor> new_encryptor(const SecretKey& master);
// No master key: the unkeyed state; otherwise new_encryptor.
CryptoResult<Encryptor> encryptor_from_master_key(const MasterKey& master);
// A keyed sending state with the given salt (deterministic; test peers use it).
Encryptor encryptor_with_salt(const SecretKey& master, const Salt& salt);

// True when keyed and more than 999999 records or 2147483647 bytes were sealed under the key, or a
// counter is used up.
bool needs_renewal(const Encryptor& encryptor);

// Appends counter, bin header, ciphertext and tag of `payload` at the writer's position; the bytes
// written before it in the writer's area are the authenticated data.
CryptoResult<Unit> seal_record(Encryptor& encryptor, framing::Writer& writer, std::span<const std::uint8_t> payload,
                               PayloadKind kind);

// Each returns the number of bytes written into `out`. Unkeyed: the payload copied unchanged.
CryptoResult<std::size_t> encrypt_message(Encryptor& encryptor, std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out);
CryptoResult<std::size_t> encrypt_user_data(Encryptor& encryptor, std::span<const std::uint8_t> payload,
                                            std::span<std::uint8_t> out);
// The datagram after its session prefix (`datagram.split.rest`), with the body of a voice datagram or an
// unknown tag sealed behind its header, as the codec has read it: the header is not read here again. Position
// updates and socket messages pass unchanged; a datagram that is no tag, or whose header the codec does not
// read, is refused (InvalidFormat) and uses no counter.
CryptoResult<std::size_t> encrypt_datagram(Encryptor& encryptor,
                                           const brenn::common::datagram::OutgoingDatagram& datagram,
                                           std::span<std::uint8_t> out);
// The same for a datagram without its session prefix, read here.
CryptoResult<std::size_t> encrypt_datagram(Encryptor& encryptor, std::span<const std::uint8_t> datagram,
                                           std::span<std::uint8_t> out);

}  // namespace mirk::crypto
