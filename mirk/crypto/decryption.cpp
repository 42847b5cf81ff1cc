#include "mirk/crypto/decryption.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "mirk/crypto/framing.hpp"

namespace mirk::crypto {

using framing::Reader;

PeerKey new_peer_key(const SecretKey& master, std::span<const std::uint8_t> salt) {
  PeerKey key;
  key.key = derive_sender_key(master, salt);
  key.windows = {ReplayWindow(kDatagramWindow), ReplayWindow(kOrderedWindow), ReplayWindow(kOrderedWindow)};
  return key;
}

CryptoResult<std::size_t> open_record(PeerKey& peer, std::span<const std::uint8_t> record, std::size_t pos,
                                      std::uint8_t* out, std::size_t out_len, PayloadKind kind, bool check_replay) {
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
  if (!peer.key->open(nonce, record.first(ct_start), record.subspan(ct_start, ct_len), tag, out)) {
    return Err{CryptoError::AuthenticationFailed};
  }
  if (check_replay && !peer.windows[static_cast<std::size_t>(kind)].check(*counter)) {
    return Err{CryptoError::Replayed};
  }
  return ct_len;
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

CryptoResult<std::size_t> Decryptor::decrypt_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data,
                                                       std::span<std::uint8_t> out) {
  PeerEntry& entry = entries_[peer_id];
  if (!has_magic(data)) {
    entry.state = PeerState::Plain;
    entry.key.reset();
    entry.record.reset();
    if (master_) return Err{CryptoError::UnencryptedData};
    return copy_through(data, out);
  }
  auto header = read_user_data_header(data);
  if (!header.ok()) return Err{header.error()};
  const auto salt = data.subspan(header->salt_offset, header->salt_len);

  auto store_mismatch = [&] {
    entry.state = PeerState::Mismatch;
    entry.key.reset();
    entry.record = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    entry.salt_offset = header->salt_offset;
    entry.salt_len = header->salt_len;
    entry.position = header->position;
  };
  if (!master_) {
    store_mismatch();
    return Err{CryptoError::EncryptedData};
  }
  const bool same_salt = entry.state == PeerState::Keyed && entry.key && same_bytes(entry.salt(), salt);
  std::unique_ptr<PeerKey> key =
      same_salt ? std::move(entry.key) : std::make_unique<PeerKey>(new_peer_key(*master_, salt));
  auto opened = open_record(*key, data, header->position, out.data(), out.size(), PayloadKind::UserData, true);
  if (!opened.ok()) {
    if (same_salt) {
      // A replayed or forged record under the salt that already verified: drop only this data and keep
      // the peer's key and status.
      entry.key = std::move(key);
    } else {
      store_mismatch();
    }
    return Err{opened.error()};
  }
  entry.state = PeerState::Keyed;
  entry.key = std::move(key);
  entry.record = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
  entry.salt_offset = header->salt_offset;
  entry.salt_len = header->salt_len;
  entry.position = header->position;
  return opened.value();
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
    return open_record(*it->second.key, data, position, out.data(), out.size(), PayloadKind::Message, true);
  }
  if (it == entries_.end() || it->second.state != PeerState::Plain) return Err{CryptoError::MissingPeerKey};
  return copy_through(data, out);
}

CryptoResult<std::size_t> Decryptor::decrypt_datagram(std::uint32_t sender, std::span<const std::uint8_t> d,
                                                      std::span<std::uint8_t> out) {
  if (d.empty() || d[0] >= 0x80) return Err{CryptoError::InvalidFormat};
  if (d[0] == 0 || d[0] == 2) return copy_through(d, out);
  Reader r(d, 1);
  if (!r.skip_values(2)) return Err{CryptoError::InvalidFormat};
  const std::size_t header_end = r.pos();

  // The sealed form: a map of one entry under the positive fixint 6 holding [marker, counter, bin].
  bool sealed = false;
  {
    const auto entries = r.read_map_header();
    if (entries && *entries == 1 && r.peek() == std::optional<std::uint8_t>(0x06)) {
      r.skip(1);
      const auto fields = r.read_array_header();
      if (fields && *fields == 3) {
        const auto marker = r.read_u32();
        sealed = marker && *marker == kDatagramMarker;
      }
    }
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
  auto opened = open_record(*it->second.key, d, r.pos(), out.data() + header_end, out.size() - header_end,
                            PayloadKind::Datagram, true);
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

namespace {

struct Retried {
  std::unique_ptr<PeerKey> key;
  std::vector<std::uint8_t> plaintext;
};

CryptoResult<Retried> retry_stored_user_data(const PeerEntry& entry, const MasterKey& master) {
  if (!master) return Err{CryptoError::MissingMasterKey};
  if (!entry.record) return Err{CryptoError::InvalidFormat};
  Retried out;
  out.key = std::make_unique<PeerKey>(new_peer_key(*master, entry.salt()));
  out.plaintext.resize(entry.record->size());
  auto opened = open_record(*out.key, *entry.record, entry.position, out.plaintext.data(), out.plaintext.size(),
                            PayloadKind::UserData, false);
  if (!opened.ok()) return Err{opened.error()};
  out.plaintext.resize(opened.value());
  return out;
}

}  // namespace

void Decryptor::set_master_key(MasterKey master, const PeerOpened& opened) {
  if (same_master_key(master_, master)) return;
  master_ = std::move(master);
  for (auto& [peer_id, entry] : entries_) {
    switch (entry.state) {
      case PeerState::Plain:
        break;
      case PeerState::Keyed:
        entry.state = PeerState::Mismatch;
        entry.key.reset();
        break;
      case PeerState::Mismatch: {
        auto retried = retry_stored_user_data(entry, master_);
        if (!retried.ok()) break;
        entry.state = PeerState::Keyed;
        entry.key = std::move(retried.value().key);
        if (opened) opened(peer_id, retried.value().plaintext);
        break;
      }
    }
  }
}

}  // namespace mirk::crypto
