// The receiving side: opening sealed records and the registry of the peers' keys and encryption status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "mirk/crypto/anti_replay.hpp"
#include "mirk/crypto/utils.hpp"

namespace mirk::crypto {

// The receive state of one peer: the key derived from its salt and one replay window per payload kind.
struct PeerKey {
  std::unique_ptr<GcmKey> key;
  std::array<ReplayWindow, kPayloadKinds> windows;
};

PeerKey new_peer_key(const SecretKey& master, std::span<const std::uint8_t> salt);

// Opens the record `record` whose counter starts at `pos`; writes the plaintext into `out` (at least as
// long as the ciphertext) and returns its length. The window of `kind` is consulted only for authentic
// records and only when check_replay is set.
CryptoResult<std::size_t> open_record(PeerKey& peer, std::span<const std::uint8_t> record, std::size_t pos,
                                      std::uint8_t* out, std::size_t out_len, PayloadKind kind, bool check_replay);

enum class PeerState { Plain, Keyed, Mismatch };

struct PeerEntry {
  PeerState state = PeerState::Plain;
  std::unique_ptr<PeerKey> key;                               // Keyed only
  std::shared_ptr<const std::vector<std::uint8_t>> record;    // Keyed and Mismatch
  std::size_t salt_offset = 0;
  std::size_t salt_len = 0;
  std::size_t position = 0;                                   // just behind the salt

  std::span<const std::uint8_t> salt() const {
    if (!record) return {};
    return std::span<const std::uint8_t>(*record).subspan(salt_offset, salt_len);
  }
};

// Encryption status of a peer as the Python enumeration shows it.
enum class PeerStatus : int { PasswordMismatch = -1, Unknown = 0, Unencrypted = 1, Encrypted = 2 };

// Called for each peer whose stored user data a password change made readable.
using PeerOpened = std::function<void(std::uint32_t peer_id, std::span<const std::uint8_t> user_data)>;

class Decryptor {
 public:
  explicit Decryptor(MasterKey master = nullptr) : master_(std::move(master)) {}

  // Each writes into `out`, which is as long as the data given, and returns the length written.
  CryptoResult<std::size_t> decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                              std::span<std::uint8_t> out);
  CryptoResult<std::size_t> decrypt_message(std::uint32_t sender, std::span<const std::uint8_t> data,
                                            std::span<std::uint8_t> out);
  // `datagram` is without its session prefix; the result is the datagram as it was before sealing.
  CryptoResult<std::size_t> decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                             std::span<std::uint8_t> out);

  PeerStatus peer_status(std::uint32_t peer_id) const;
  // Replaces the master key and revisits every peer; reports newly readable user data through `opened`.
  void set_master_key(MasterKey master, const PeerOpened& opened);
  void remove_peer(std::uint32_t peer_id) { entries_.erase(peer_id); }
  void clear_peers() { entries_.clear(); }

  const MasterKey& master_key() const { return master_; }
  const PeerEntry* entry(std::uint32_t peer_id) const;

 private:
  std::map<std::uint32_t, PeerEntry> entries_;
  MasterKey master_;
};

}  // namespace mirk::crypto
