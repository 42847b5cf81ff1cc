// The receiving side: opening sealed records and the registry of the peers' keys and encryption status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/crypto/anti_replay.hpp"
#include "mirk/crypto/peer_status.hpp"
#include "mirk/crypto/utils.hpp"

namespace mirk::crypto {

// How many sender keys a room remembers beyond those its present peers hold. Each costs a few hundred
// bytes (three replay windows and the salt); past the limit the key that has gone unused longest is
// forgotten, and the records sealed under it could be played to us once more.
inline constexpr std::size_t kSenderHistoryLimit = 1024;

// What the room remembers of one sender key, for as long as the room lives: the replay windows of the
// records sealed under it and the present peer that holds it. A key is known by its salt, not by the peer
// id the server gives its sender, so the server cannot make us forget what a key has already said by
// announcing its sender gone and back, or by forcing a reconnect.
struct SenderHistory {
  std::array<ReplayWindow, kPayloadKinds> windows;
  std::optional<std::uint32_t> holder;  // the present peer whose user data opened under this key last
  // The Decryptor's bookkeeping: the key's salt, and its place among the keys no present peer holds
  // (unused longest first) while it is one of them.
  std::vector<std::uint8_t> salt;
  std::optional<std::list<SenderHistory*>::iterator> idle;
};

// The receive state of one peer: the key derived from its salt and that key's history.
struct PeerKey {
  std::unique_ptr<GcmKey> key;
  std::shared_ptr<SenderHistory> history;
};

std::shared_ptr<SenderHistory> new_sender_history();

// A peer's key derived before the user data that announces it is opened. The derivation is slow by design
// (PBKDF2), and the thread that opens user data also opens every peer's voice: the key is derived on
// another thread, holding no lock, and the user data then takes it. Only user data sealed under the same
// salt, opened under the same master key, takes it; any other derives its own.
class PreparedKey {
 public:
  PreparedKey(MasterKey master, std::span<const std::uint8_t> salt)
      : master_(std::move(master)), salt_(salt.begin(), salt.end()) {}
  PreparedKey(const PreparedKey&) = delete;
  PreparedKey& operator=(const PreparedKey&) = delete;

  // Derives the key; the first call does, on whichever thread makes it, and later ones wait for it and
  // find it done. Any thread.
  const SecretKey& derive();
  bool derived_from(const MasterKey& master, std::span<const std::uint8_t> salt) const;
  std::span<const std::uint8_t> salt() const { return salt_; }

 private:
  const MasterKey master_;
  const std::vector<std::uint8_t> salt_;
  std::once_flag once_;
  std::unique_ptr<SecretKey> key_;  // written once, under once_
};

struct OpenedRecord {
  std::size_t length;
  std::uint32_t counter;
};

// Opens (authenticates and decrypts) the record `record` whose counter starts at `pos`; writes the
// plaintext into `out` (at least as long as the ciphertext). No replay window is consulted.
CryptoResult<OpenedRecord> open_record(GcmKey& key, std::span<const std::uint8_t> record, std::size_t pos,
                                       std::uint8_t* out, std::size_t out_len, PayloadKind kind);
// As above, then the key's window of `kind` decides whether the authentic record is new.
CryptoResult<std::size_t> open_record(PeerKey& peer, std::span<const std::uint8_t> record, std::size_t pos,
                                      std::uint8_t* out, std::size_t out_len, PayloadKind kind);

enum class PeerState { Plain, Keyed, Mismatch };

struct PeerEntry {
  PeerState state = PeerState::Plain;
  std::unique_ptr<PeerKey> key;                               // Keyed only
  // The history of the salt in `record` while this peer holds it: from the first time a record under
  // that salt opened for this peer until the peer leaves, is forgotten, sends user data under another
  // salt or plain, or another peer id's user data opens under the key. Kept across a password change, so
  // that a password set back finds the key still held.
  std::shared_ptr<SenderHistory> claim;
  std::shared_ptr<const std::vector<std::uint8_t>> record;    // Keyed and Mismatch
  std::size_t salt_offset = 0;
  std::size_t salt_len = 0;
  std::size_t position = 0;                                   // just behind the salt

  std::span<const std::uint8_t> salt() const {
    if (!record) return {};
    return std::span<const std::uint8_t>(*record).subspan(salt_offset, salt_len);
  }
};

// Called for each peer whose stored user data a password change made readable.
using PeerOpened = std::function<void(std::uint32_t peer_id, std::span<const std::uint8_t> user_data)>;

class Decryptor {
 public:
  explicit Decryptor(MasterKey master = nullptr) : master_(std::move(master)) {}

  // Each writes into `out`, which is as long as the data given, and returns the length written.
  // `prepared`: a key derived beforehand, taken when it is the one this user data needs.
  CryptoResult<std::size_t> decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                              std::span<std::uint8_t> out, PreparedKey* prepared = nullptr);
  // The salt whose key opening this user data of the peer would derive; none when it derives nothing (the
  // data is plain or unreadable, there is no master key, or the peer's key for that salt is at hand).
  std::optional<std::span<const std::uint8_t>> salt_to_derive(std::uint32_t peer_id,
                                                              std::span<const std::uint8_t> data) const;
  CryptoResult<std::size_t> decrypt_message(std::uint32_t sender, std::span<const std::uint8_t> data,
                                            std::span<std::uint8_t> out);
  // The datagram after its session prefix (`datagram.split.rest`), with the reading the room made of it;
  // the result is the datagram as it was before sealing.
  CryptoResult<std::size_t> decrypt_datagram(std::uint32_t sender,
                                             const brenn::common::datagram::OutgoingDatagram& datagram,
                                             std::span<std::uint8_t> out);
  // The same for bytes without their session prefix that the room has not read (they are read here).
  CryptoResult<std::size_t> decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram,
                                             std::span<std::uint8_t> out);

  PeerStatus peer_status(std::uint32_t peer_id) const;
  // Replaces the master key and revisits every peer; reports newly readable user data through `opened`.
  // `prepared`: keys derived beforehand (for salts_to_reopen's salts), each taken by the stored record it
  // was derived for.
  void set_master_key(MasterKey master, const PeerOpened& opened,
                      std::span<const std::shared_ptr<PreparedKey>> prepared = {});
  // The salts of the stored records that set_master_key(master) would open again, each once: their keys
  // can be derived (PreparedKey) before, holding no lock.
  std::vector<std::vector<std::uint8_t>> salts_to_reopen(const MasterKey& master) const;
  // Forget the peer (ids), not its key: the key's history stays with the room.
  void remove_peer(std::uint32_t peer_id);
  void clear_peers();

  const MasterKey& master_key() const { return master_; }
  const PeerEntry* entry(std::uint32_t peer_id) const;
  std::size_t sender_histories() const { return senders_.size(); }

 private:
  struct SaltLess {
    using is_transparent = void;
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const;
  };

  // Where a user-data record comes from: the server, as the first user data of a peer id since it
  // announced the id or as a later one, or the peer's stored record opened again after a password change.
  enum class Arrival { Announced, Changed, Reopened };
  // decrypt_user_data on the peer's entry; a password change opens the stored record through it too.
  CryptoResult<std::size_t> open_user_data(PeerEntry& entry, std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                           std::span<std::uint8_t> out, Arrival arrival,
                                           PreparedKey* prepared = nullptr);
  // Opens the entry's stored record again, as if announced anew, and tells `opened` of its user data;
  // false when it does not open.
  bool reopen_stored(PeerEntry& entry, std::uint32_t peer_id, const PeerOpened& opened, PreparedKey* prepared);
  std::shared_ptr<SenderHistory> remember_sender(std::span<const std::uint8_t> salt);
  void take_claim(PeerEntry& entry, std::uint32_t peer_id, const std::shared_ptr<SenderHistory>& history);
  void release_claim(PeerEntry& entry);

  std::map<std::uint32_t, PeerEntry> entries_;
  // Every key that opened a user-data record in this room, by salt; see remember_sender for the bound.
  std::map<std::vector<std::uint8_t>, std::shared_ptr<SenderHistory>, SaltLess> senders_;
  // The keys of senders_ that no present peer holds, the one unused longest first.
  std::list<SenderHistory*> idle_;
  MasterKey master_;
};

}  // namespace mirk::crypto
