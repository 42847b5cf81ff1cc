#include "mirk/crypto/decryption.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/crypto/framing.hpp"

namespace mirk::crypto {

namespace dg = brenn::common::datagram;
using framing::Reader;

std::shared_ptr<SenderHistory> new_sender_history() {
  auto history = std::make_shared<SenderHistory>();
  history->windows = {ReplayWindow(kDatagramWindow), ReplayWindow(kOrderedWindow), ReplayWindow(kOrderedWindow)};
  return history;
}

CryptoResult<OpenedRecord> open_record(GcmKey& key, std::span<const std::uint8_t> record, std::size_t pos,
                                       std::uint8_t* out, std::size_t out_len, PayloadKind kind) {
  Reader r(record, pos);
  const auto counter = r.read_u32();
  if (!counter) return Err{CryptoError::InvalidFormat};
  const auto n = r.read_bin_header();
  if (!n || *n < kTagLen || r.remaining() != *n) return Err{CryptoError::InvalidFormat};
  const std::size_t ct_start = r.pos();
  const std::size_t ct_len = *n - kTagLen;
  if (out_len < ct_len) return Err{CryptoError::UnexpectedEnd};
  const auto nonce = make_nonce(*counter, kind);
  const auto tag = std::span<const std::uint8_t, kTagLen>(record.data() + ct_start + ct_len, kTagLen);
  if (!key.open(nonce, record.first(ct_start), record.subspan(ct_start, ct_len), tag, out)) {
    return Err{CryptoError::AuthenticationFailed};
  }
  return OpenedRecord{ct_len, *counter};
}

CryptoResult<std::size_t> open_record(PeerKey& peer, std::span<const std::uint8_t> record, std::size_t pos,
                                      std::uint8_t* out, std::size_t out_len, PayloadKind kind) {
  auto opened = open_record(*peer.key, record, pos, out, out_len, kind);
  if (!opened.ok()) return Err{opened.error()};
  if (!peer.history->windows[static_cast<std::size_t>(kind)].check(opened->counter)) {
    return Err{CryptoError::Replayed};
  }
  return opened->length;
}

namespace {

bool has_magic(std::span<const std::uint8_t> d) {
  return d.size() >= kRecordMagic.size() && std::equal(kRecordMagic.begin(), kRecordMagic.end(), d.begin());
}

struct UserDataHeader {
  std::size_t salt_offset;
  std::size_t salt_len;
  std::size_t position;
};

// The header of a sealed user-data record (the magic already matched).
CryptoResult<UserDataHeader> read_user_data_header(std::span<const std::uint8_t> d) {
  Reader r(d, kRecordMagic.size());
  const auto count = r.read_array_header();
  if (!count || *count != 3) return Err{CryptoError::InvalidFormat};
  const auto salt_len = r.read_bin_header();
  if (!salt_len) return Err{CryptoError::InvalidFormat};
  const std::size_t salt_offset = r.pos();
  if (!r.skip(*salt_len)) return Err{CryptoError::UnexpectedEnd};
  // A salt is a key-derivation input, which OpenSSL takes with an int length.
  if (*salt_len > static_cast<std::uint32_t>(INT32_MAX)) return Err{CryptoError::InvalidFormat};
  return UserDataHeader{salt_offset, *salt_len, r.pos()};
}

// The header of a sealed message (the magic already matched): the position of its counter.
CryptoResult<std::size_t> read_message_header(std::span<const std::uint8_t> d) {
  Reader r(d, kRecordMagic.size());
  const auto count = r.read_array_header();
  if (!count || *count != 2) return Err{CryptoError::InvalidFormat};
  return r.pos();
}

CryptoResult<std::size_t> copy_through(std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
  if (out.size() < d.size()) return Err{CryptoError::UnexpectedEnd};
  if (!d.empty()) std::memmove(out.data(), d.data(), d.size());
  return d.size();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

const SecretKey& PreparedKey::derive() {
  std::call_once(once_, [this] { key_ = derive_sender_key_bytes(*master_, salt_); });
  return *key_;
}

bool PreparedKey::derived_from(const MasterKey& master, std::span<const std::uint8_t> salt) const {
  return master && same_master_key(master_, master) && same_bytes(salt_, salt);
}

bool Decryptor::SaltLess::operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
  return std::ranges::lexicographical_compare(a, b);
}

CryptoResult<std::size_t> Decryptor::decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                                       std::span<std::uint8_t> out, PreparedKey* prepared) {
  const auto [it, announced] = entries_.try_emplace(peer_id);
  return open_user_data(it->second, peer_id, data, out, announced ? Arrival::Announced : Arrival::Changed, prepared);
}

std::optional<std::span<const std::uint8_t>> Decryptor::salt_to_derive(std::uint32_t peer_id,
                                                                       std::span<const std::uint8_t> data) const {
  if (!master_ || !has_magic(data)) return std::nullopt;
  auto header = read_user_data_header(data);
  if (!header.ok()) return std::nullopt;
  const auto salt = data.subspan(header->salt_offset, header->salt_len);
  // As open_user_data decides whether the peer's key is used again.
  const auto it = entries_.find(peer_id);
  if (it != entries_.end()) {
    const PeerEntry& entry = it->second;
    if (entry.state == PeerState::Keyed && entry.key && entry.record && same_bytes(entry.salt(), salt)) {
      return std::nullopt;
    }
  }
  return salt;
}

CryptoResult<std::size_t> Decryptor::open_user_data(PeerEntry& entry, std::uint32_t peer_id,
                                                    std::span<const std::uint8_t> data, std::span<std::uint8_t> out,
                                                    Arrival arrival, PreparedKey* prepared) {
  if (!has_magic(data)) {
    release_claim(entry);
    entry.state = PeerState::Plain;
    entry.key.reset();
    entry.record.reset();
    if (master_) return Err{CryptoError::UnencryptedData};
    return copy_through(data, out);
  }
  auto header = read_user_data_header(data);
  if (!header.ok()) return Err{header.error()};
  const auto salt = data.subspan(header->salt_offset, header->salt_len);
  const bool stored_salt = entry.record && same_bytes(entry.salt(), salt);

  auto store = [&](PeerState state, std::unique_ptr<PeerKey> key) {
    // The claim follows the salt of the peer's last record.
    if (!stored_salt) release_claim(entry);
    entry.state = state;
    entry.key = std::move(key);
    entry.record = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    entry.salt_offset = header->salt_offset;
    entry.salt_len = header->salt_len;
    entry.position = header->position;
  };
  if (!master_) {
    store(PeerState::Mismatch, nullptr);
    return Err{CryptoError::EncryptedData};
  }
  const bool same_salt = entry.state == PeerState::Keyed && entry.key && stored_salt;
  auto refuse = [&](std::unique_ptr<PeerKey> key, CryptoError error) -> CryptoResult<std::size_t> {
    if (same_salt) {
      // A replayed or forged record under the salt that already verified: drop only this data and keep
      // the peer's key and status.
      entry.key = std::move(key);
    } else {
      store(PeerState::Mismatch, nullptr);
    }
    return Err{error};
  };

  auto found = senders_.find(salt);
  std::shared_ptr<SenderHistory> history = found == senders_.end() ? nullptr : found->second;
  // A key goes with the id the server showed it under last. A stored record opened again after a password
  // change is no new showing: it does not take the key from the present peer that holds it now. Refused
  // before the key is derived.
  if (arrival == Arrival::Reopened && history && history->holder && *history->holder != peer_id) {
    return refuse(nullptr, CryptoError::Replayed);
  }

  std::unique_ptr<PeerKey> key = same_salt ? std::move(entry.key) : std::make_unique<PeerKey>();
  if (!same_salt) {
    key->key = prepared != nullptr && prepared->derived_from(master_, salt)
                   ? std::make_unique<GcmKey>(prepared->derive().bytes())
                   : derive_sender_key(*master_, salt);
  }
  auto opened = open_record(*key->key, data, header->position, out.data(), out.size(), PayloadKind::UserData);
  if (!opened.ok()) return refuse(std::move(key), opened.error());

  // User data is the sender's state rather than news: a record newer than any of the key's is taken; the
  // key's newest record itself is taken again as the first user data of a peer id the server announces
  // anew (after the peer left, after our reconnect, or after the sender's own reconnect under a new id,
  // the server rightly shows the record as it stands), but not as a second copy or as a step back for a
  // peer already known; anything older is refused.
  const bool announced = arrival != Arrival::Changed;
  const std::uint32_t counter = opened->counter;
  ReplayWindow fresh(kOrderedWindow);
  ReplayWindow& window = history ? history->windows[static_cast<std::size_t>(PayloadKind::UserData)] : fresh;
  const bool newest_again = announced && counter != 0 && static_cast<std::uint64_t>(counter) + 1 == window.start();
  if (!newest_again && !window.check(counter)) return refuse(std::move(key), CryptoError::Replayed);

  if (!history) {
    history = remember_sender(salt);
    history->windows[static_cast<std::size_t>(PayloadKind::UserData)] = fresh;
  }
  key->history = history;
  store(PeerState::Keyed, std::move(key));
  take_claim(entry, peer_id, history);
  return opened->length;
}

std::shared_ptr<SenderHistory> Decryptor::remember_sender(std::span<const std::uint8_t> salt) {
  auto history = new_sender_history();
  history->salt.assign(salt.begin(), salt.end());
  senders_.emplace(history->salt, history);
  // The room remembers at most kSenderHistoryLimit keys, those its present peers hold and beyond them the
  // ones used last: the key no present peer holds that has gone unused longest goes first. Keys held by
  // present peers are never forgotten, so a present peer cannot be replayed to us. The new key is not
  // among the idle ones: its sender is about to hold it.
  while (senders_.size() > kSenderHistoryLimit && !idle_.empty()) {
    SenderHistory* oldest = idle_.front();
    idle_.pop_front();
    oldest->idle.reset();
    senders_.erase(senders_.find(oldest->salt));  // no present peer refers to it: `oldest` ends here
  }
  return history;
}

void Decryptor::take_claim(PeerEntry& entry, std::uint32_t peer_id, const std::shared_ptr<SenderHistory>& history) {
  if (entry.claim != history) release_claim(entry);
  if (history->holder && *history->holder != peer_id) {
    // The key moves to this id: the id that held it (a sender back under a new id before the server saw
    // its old one go, or a server moving the key) is refused its records from now on.
    const auto previous = entries_.find(*history->holder);
    if (previous != entries_.end()) {
      previous->second.state = PeerState::Mismatch;
      previous->second.key.reset();
      previous->second.claim.reset();
    }
  }
  if (history->idle) {
    idle_.erase(*history->idle);
    history->idle.reset();
  }
  history->holder = peer_id;
  entry.claim = history;
}

void Decryptor::release_claim(PeerEntry& entry) {
  if (!entry.claim) return;
  SenderHistory& history = *entry.claim;
  entry.claim.reset();
  history.holder.reset();
  if (!history.idle) history.idle = idle_.insert(idle_.end(), &history);
}

void Decryptor::remove_peer(std::uint32_t peer_id) {
  const auto it = entries_.find(peer_id);
  if (it == entries_.end()) return;
  release_claim(it->second);
  entries_.erase(it);
}

bool Decryptor::reopen_stored(PeerEntry& entry, std::uint32_t peer_id, const PeerOpened& opened,
                              PreparedKey* prepared) {
  const auto record = entry.record;  // the bytes outlive the entry's rewrite
  std::vector<std::uint8_t> plaintext(record->size());
  auto taken = open_user_data(entry, peer_id, *record, plaintext, Arrival::Reopened, prepared);
  if (!taken.ok()) return false;
  plaintext.resize(taken.value());
  if (opened) opened(peer_id, plaintext);
  return true;
}

void Decryptor::clear_peers() {
  for (auto& [peer_id, entry] : entries_) release_claim(entry);
  entries_.clear();
}

CryptoResult<std::size_t> Decryptor::decrypt_message(std::uint32_t sender, std::span<const std::uint8_t> data,
                                                     std::span<std::uint8_t> out) {
  if (sender == 0) return copy_through(data, out);
  const bool sealed = has_magic(data);
  std::size_t position = 0;
  if (sealed) {
    auto header = read_message_header(data);
    if (!header.ok()) return Err{header.error()};
    position = header.value();
  }
  if (entries_.empty()) return Err{CryptoError::MissingPeerKey};
  const auto it = entries_.find(sender);
  if (sealed) {
    if (it == entries_.end() || it->second.state != PeerState::Keyed || !it->second.key) {
      return Err{CryptoError::MissingPeerKey};
    }
    return open_record(*it->second.key, data, position, out.data(), out.size(), PayloadKind::Message);
  }
  if (it == entries_.end() || it->second.state != PeerState::Plain) return Err{CryptoError::MissingPeerKey};
  return copy_through(data, out);
}

CryptoResult<std::size_t> Decryptor::decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> d,
                                                      std::span<std::uint8_t> out) {
  return decrypt_datagram(sender, dg::read_after_prefix(d), out);
}

CryptoResult<std::size_t> Decryptor::decrypt_datagram(std::uint32_t sender, const dg::OutgoingDatagram& reading,
                                                      std::span<std::uint8_t> out) {
  const std::span<const std::uint8_t> d = reading.split.rest;
  if (d.empty() || d[0] >= dg::kTagEnd) return Err{CryptoError::InvalidFormat};
  if (d[0] == dg::kPositionUpdateTag || d[0] == dg::kSocketTag) return copy_through(d, out);
  // The header as the codec reads it (a voice header the room refuses ends the connection, an unknown tag
  // without one is dropped): without it the body cannot be found.
  if (reading.header() == nullptr) return Err{CryptoError::InvalidFormat};
  const std::size_t header_end = reading.header_end();
  dg::Cursor body(reading.after_header);

  // The sealed form: the sealed body's opening, then the marker; the counter and the sealed bytes follow.
  bool sealed = dg::read_sealed_opening(body);
  Reader r(d, d.size() - body.remaining());
  if (sealed) {
    const auto marker = r.read_u32();
    sealed = marker && *marker == kDatagramMarker;
  }
  if (!sealed) {
    if (master_) return Err{CryptoError::UnencryptedData};
    return copy_through(d, out);
  }
  if (entries_.empty()) return Err{CryptoError::MissingPeerKey};
  const auto it = entries_.find(sender);
  if (it == entries_.end() || it->second.state != PeerState::Keyed || !it->second.key) {
    return Err{CryptoError::MissingPeerKey};
  }
  if (out.size() < header_end) return Err{CryptoError::UnexpectedEnd};
  std::memcpy(out.data(), d.data(), header_end);
  auto opened =
      open_record(*it->second.key, d, r.pos(), out.data() + header_end, out.size() - header_end, PayloadKind::Datagram);
  if (!opened.ok()) return Err{opened.error()};
  return header_end + opened.value();
}

PeerStatus Decryptor::peer_status(std::uint32_t peer_id) const {
  const auto it = entries_.find(peer_id);
  if (it == entries_.end()) return PeerStatus::Unknown;
  switch (it->second.state) {
    case PeerState::Keyed: return PeerStatus::Encrypted;
    case PeerState::Mismatch: return PeerStatus::PasswordMismatch;
    case PeerState::Plain: return master_ ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
  }
  return PeerStatus::Unknown;
}

const PeerEntry* Decryptor::entry(std::uint32_t peer_id) const {
  const auto it = entries_.find(peer_id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::vector<std::uint8_t>> Decryptor::salts_to_reopen(const MasterKey& master) const {
  std::vector<std::vector<std::uint8_t>> salts;
  if (!master || same_master_key(master_, master)) return salts;
  for (const auto& [peer_id, entry] : entries_) {
    if (entry.state != PeerState::Mismatch || !entry.record) continue;
    const auto salt = entry.salt();
    if (std::ranges::none_of(salts, [&](const auto& s) { return same_bytes(s, salt); }))
      salts.emplace_back(salt.begin(), salt.end());
  }
  return salts;
}

void Decryptor::set_master_key(MasterKey master, const PeerOpened& opened,
                               std::span<const std::shared_ptr<PreparedKey>> prepared) {
  if (same_master_key(master_, master)) return;
  master_ = std::move(master);
  for (auto& [peer_id, entry] : entries_) {
    switch (entry.state) {
      case PeerState::Plain: break;
      case PeerState::Keyed:
        // The peer keeps its claim on the key: its record stays, and the password may come back.
        entry.state = PeerState::Mismatch;
        entry.key.reset();
        break;
      case PeerState::Mismatch: {
        // The stored record is opened as if announced anew, under the key's history: a password set back
        // makes nothing the key said before new again, and does not take a key from its present holder.
        if (!master_ || !entry.record) break;
        const auto salt = entry.salt();
        const auto key =
            std::ranges::find_if(prepared, [&](const auto& k) { return k && k->derived_from(master_, salt); });
        reopen_stored(entry, peer_id, opened, key == prepared.end() ? nullptr : key->get());
        break;
      }
    }
  }
}

}  // namespace mirk::crypto
