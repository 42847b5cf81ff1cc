/*
 * Routes sealing and opening for a room and keeps a process-wide table through which crypto code
 * can reach a room by cipher id alone. The table holds weak links, so rekey requests and
 * "PeerChanged" events reach a room only while it is alive. RoomCrypto guards one RoomCryptoState
 * with two locks, a sending lock for sealing and a registry lock for opening, so voice can be
 * opened while another thread seals. Its filters return nullopt on any error or on a poisoned
 * lock. CipherState owns the master key and binds at most one RoomCrypto; a password change
 * re-keys the sending side, then revisits every stored peer record with keys derived outside the
 * registry lock, then asks the room to resend user data.
 */
#include "mirk/crypto/room_crypto.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "base/thread_annotations.hpp"
#include "brenn/common/datagram/datagram.hpp"

namespace mirk::crypto {

// The room's datagram limit keeps room for a seal beside the voice encoder's largest packet.
static_assert(kDatagramOverhead <= brenn::common::datagram::kSealAllowance);

// ---- the process-wide cipher-room map ----

namespace {

// Weak links keep registration from holding a room alive; an entry for a destroyed room stays
// until unregister_cipher_room erases it.
struct CipherRoomMap {
  base::SharedMutex mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<RoomLink>> links JORV_GUARDED_BY(mutex);
};

CipherRoomMap& cipher_room_map() {
  static auto* map = new CipherRoomMap();  // never destroyed: rooms may outlive static destruction
  return *map;
}

// Ids start at 1. Relaxed ordering is enough because fetch_add alone makes each id distinct.
std::atomic<std::uint64_t> g_next_cipher_id{1};

}  // namespace

void register_cipher_room(std::uint64_t cipher_id, const std::shared_ptr<RoomLink>& link) {
  auto& map = cipher_room_map();
  base::WriterLock lock(map.mutex);
  // Registering an id again replaces the earlier link.
  map.links[cipher_id] = link;
}

void unregister_cipher_room(std::uint64_t cipher_id) {
  auto& map = cipher_room_map();
  base::WriterLock lock(map.mutex);
  map.links.erase(cipher_id);
}

std::shared_ptr<RoomLink> lookup_cipher_room(std::uint64_t cipher_id) {
  auto& map = cipher_room_map();
  base::ReaderLock lock(map.mutex);
  const auto it = map.links.find(cipher_id);
  // lock() yields null for a room already destroyed, so callers treat a dead room like a missing
  // one.
  return it == map.links.end() ? nullptr : it->second.lock();
}

// Does nothing when no live room has this id; otherwise the room sends its user data again, which
// carries the current sending key.
void request_rekey(std::uint64_t cipher_id) {
  if (auto link = lookup_cipher_room(cipher_id)) link->request_user_data_resend();
}

void push_peer_changed(std::uint64_t cipher_id, std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  auto link = lookup_cipher_room(cipher_id);
  if (!link) return;
  link->push_message(brenn::common::records::peer_changed_event(peer_id, user_data));
}

// ---- RoomCrypto ----

RoomCrypto::RoomCrypto(Encryptor sending, MasterKey master, std::uint64_t cipher_id) : cipher_id_(cipher_id) {
  state_.sending = std::move(sending);
  state_.registry = Decryptor(master);
  state_.master = std::move(master);
  state_.cipher_id = cipher_id;
}

// The pending flag limits each renewal to one rekey request. Only outgoing_user_data clears it,
// once it has installed a fresh encryptor, so the switch happens on the next user data sent.
void check_renewal(RoomCryptoState& state) {
  if (needs_renewal(state.sending) && !state.renewal_pending) {
    state.renewal_pending = true;
    request_rekey(state.cipher_id);
  }
}

namespace {

// Drops the buffer on failure; on success trims the oversized buffer to the bytes actually
// written.
std::optional<Bytes> finish(Bytes out, CryptoResult<std::size_t> written) {
  if (!written.ok()) return std::nullopt;
  out.resize(written.value());
  return out;
}

// The sending half of the filter: `data` sealed by `seal` into a buffer `overhead` bytes longer, or as it
// is while no key is set. The caller holds the sending lock.
template <class Seal>
std::optional<Bytes> seal_with(RoomCryptoState& s, Bytes data, std::size_t overhead, Seal seal) {
  // With no sending key the room is plain, and data passes through unchanged.
  if (!s.sending.keyed) return data;
  Bytes out(data.size() + overhead);
  auto written = seal(s.sending, data, out);
  // Runs whether or not the seal succeeded, so a seal that used up the key still triggers a rekey
  // request.
  check_renewal(s);
  return finish(std::move(out), written);
}

// The receiving half: `data` opened by `open` into a buffer as long. The caller holds the registry lock.
template <class Open>
std::optional<Bytes> open_with(const Bytes& data, Open open) {
  // The output is sized to the input record. The spans are taken before `out` is moved into
  // finish.
  Bytes out(data.size());
  auto written = open(std::span<const std::uint8_t>(data), std::span<std::uint8_t>(out));  // before `out` moves
  return finish(std::move(out), written);
}

}  // namespace

template <class F>
std::optional<Bytes> RoomCrypto::filtered(base::PoisonMutex& mutex, F&& f) {
  // try_locked gives nothing on a poisoned lock. A poisoned lock and a failed filter both end as
  // nullopt, and the caller refuses the data.
  auto result = try_locked(mutex, std::forward<F>(f));
  return result ? std::move(*result) : std::nullopt;
}

std::optional<Bytes> RoomCrypto::outgoing_user_data(Bytes data) {
  return filtered(sending_mutex_, [&](RoomCryptoState& s) -> std::optional<Bytes> {
    // The renewed sending state seals this very user data, so peers learn the new key from the
    // record that announces it.
    if (s.renewal_pending) {
      auto renewed = encryptor_from_master_key(s.master);
      if (!renewed.ok()) return std::nullopt;  // old state and pending mark stay; the next call retries
      s.sending = std::move(renewed.value());
      s.renewal_pending = false;
    }
    return seal_with(s, std::move(data), kUserDataOverhead + 3, encrypt_user_data);
  });
}

std::optional<Bytes> RoomCrypto::incoming_user_data(std::uint32_t peer_id, Bytes data) {
  return incoming_user_data(peer_id, std::move(data), nullptr);
}

// `prepared` may be null, in which case the registry derives any key it needs itself.
std::optional<Bytes> RoomCrypto::incoming_user_data(std::uint32_t peer_id, Bytes data, PreparedKey* prepared) {
  return filtered(registry_mutex_, [&](RoomCryptoState& s) {
    return open_with(data, [&](auto in, auto out) { return s.registry.decrypt_user_data(peer_id, in, out, prepared); });
  });
}

// Past this many keys handed out, those no user data holds any more are forgotten before the next one.
constexpr std::size_t kPreparingSweep = 64;

// Finds the salt the registry would need to derive for this record, holding the lock only for that
// lookup. It hands back a shared PreparedKey so the costly derivation can run outside the lock.
// Null when the lock is poisoned or no derivation is needed.
std::shared_ptr<PreparedKey> RoomCrypto::prepare_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data) {
  base::PoisonLock lock(registry_mutex_);
  if (lock.poisoned()) return nullptr;  // the filter then refuses the data
  const RoomCryptoState& s = state_held(registry_mutex_);
  const auto salt = s.registry.salt_to_derive(peer_id, data);
  if (!salt) return nullptr;
  std::vector<std::uint8_t> key_salt(salt->begin(), salt->end());
  if (const auto it = preparing_.find(key_salt); it != preparing_.end()) {
    // A live key for the same salt is reused only if it came from the current master key; after a
    // password change a fresh one is made.
    if (auto key = it->second.lock(); key && key->derived_from(s.registry.master_key(), *salt)) return key;
  }
  // The sweep runs only once 64 entries exist and removes those whose keys nobody holds. For
  // example, with 60 of 64 expired, 4 remain before the new one is added.
  if (preparing_.size() >= kPreparingSweep) std::erase_if(preparing_, [](const auto& e) { return e.second.expired(); });
  auto key = std::make_shared<PreparedKey>(s.registry.master_key(), *salt);
  preparing_[std::move(key_salt)] = key;
  return key;
}

std::optional<Bytes> RoomCrypto::outgoing_message(Bytes data) {
  return filtered(sending_mutex_,
                  [&](RoomCryptoState& s) { return seal_with(s, std::move(data), kMessageOverhead, encrypt_message); });
}

std::optional<Bytes> RoomCrypto::incoming_message(std::uint32_t peer_id, Bytes data) {
  return filtered(registry_mutex_, [&](RoomCryptoState& s) {
    return open_with(data, [&](auto in, auto out) { return s.registry.decrypt_message(peer_id, in, out); });
  });
}

CryptoResult<Bytes> encrypt_outgoing_datagram(RoomCryptoState& s, const brenn::common::datagram::OutgoingDatagram& d) {
  // An incomplete split is refused. The prefix is copied in the clear ahead of the sealed rest:
  // with a 3-byte prefix and a 10-byte rest, the buffer is 13 plus kDatagramOverhead bytes, then
  // trimmed to 3 plus what was written.
  if (!d.split.complete) return Err{CryptoError::InvalidFormat};
  const std::size_t prefix = d.split.prefix.size();
  Bytes out(prefix + d.split.rest.size() + kDatagramOverhead);
  std::ranges::copy(d.split.prefix, out.begin());
  auto written = encrypt_datagram(s.sending, d, std::span<std::uint8_t>(out).subspan(prefix));
  check_renewal(s);
  if (!written.ok()) return Err{written.error()};
  out.resize(prefix + written.value());
  return out;
}

CryptoResult<Bytes> encrypt_outgoing_datagram(RoomCryptoState& s, std::span<const std::uint8_t> d) {
  return encrypt_outgoing_datagram(s, brenn::common::datagram::read_outgoing(d));
}

CryptoResult<Bytes> decrypt_incoming_datagram(RoomCryptoState& s, std::uint32_t sender,
                                              const brenn::common::datagram::OutgoingDatagram& d) {
  if (!d.split.complete) return Err{CryptoError::InvalidFormat};
  const std::size_t prefix = d.split.prefix.size();
  Bytes out(prefix + d.split.rest.size());
  std::ranges::copy(d.split.prefix, out.begin());
  // Only the part after the prefix is opened; the prefix is returned as it came.
  auto written = s.registry.decrypt_datagram(sender, d, std::span<std::uint8_t>(out).subspan(prefix));
  if (!written.ok()) return Err{written.error()};
  out.resize(prefix + written.value());
  return out;
}

CryptoResult<Bytes> RoomCrypto::encrypt_outgoing_datagram(const brenn::common::datagram::OutgoingDatagram& datagram) {
  // with_sending holds the sending lock around the free function of the same name.
  return with_sending([&](RoomCryptoState& s) { return crypto::encrypt_outgoing_datagram(s, datagram); });
}

CryptoResult<Bytes> RoomCrypto::encrypt_outgoing_datagram(std::span<const std::uint8_t> datagram) {
  return encrypt_outgoing_datagram(brenn::common::datagram::read_outgoing(datagram));
}

CryptoResult<Bytes> decrypt_incoming_datagram(RoomCryptoState& s, std::uint32_t sender,
                                              std::span<const std::uint8_t> d) {
  return decrypt_incoming_datagram(s, sender, brenn::common::datagram::read_outgoing(d));
}

std::optional<Bytes> RoomCrypto::decrypt_incoming_datagram(std::uint32_t sender,
                                                           std::span<const std::uint8_t> datagram) {
  return decrypt_incoming_datagram(sender, brenn::common::datagram::read_outgoing(datagram));
}

std::optional<Bytes> RoomCrypto::decrypt_incoming_datagram(std::uint32_t sender,
                                                           const brenn::common::datagram::OutgoingDatagram& datagram) {
  // Every error collapses to nullopt here; open_incoming_datagram keeps the reason.
  return filtered(registry_mutex_, [&](RoomCryptoState& s) -> std::optional<Bytes> {
    auto opened = crypto::decrypt_incoming_datagram(s, sender, datagram);
    if (!opened.ok()) return std::nullopt;
    return std::move(opened.value());
  });
}

RoomCrypto::OpenedDatagram RoomCrypto::open_incoming_datagram(
    std::uint32_t sender, const brenn::common::datagram::OutgoingDatagram& datagram) {
  auto result = try_locked(registry_mutex_, [&](RoomCryptoState& s) {
    OpenedDatagram out;
    auto opened = crypto::decrypt_incoming_datagram(s, sender, datagram);
    if (opened.ok()) {
      out.outcome = OpenedDatagram::Outcome::Opened;
      out.bytes = std::move(opened.value());
    } else {
      out.error = opened.error();
      // KeyPending means the sender has no registry entry at all, since its user data has not
      // arrived. A known sender without a usable key is Refused.
      const bool unknown = out.error == CryptoError::MissingPeerKey && s.registry.entry(sender) == nullptr;
      out.outcome = unknown ? OpenedDatagram::Outcome::KeyPending : OpenedDatagram::Outcome::Refused;
    }
    return out;
  });
  // A poisoned registry lock is reported as Poisoned, with InvalidFormat in the error field.
  if (!result) return OpenedDatagram{OpenedDatagram::Outcome::Poisoned, {}, CryptoError::InvalidFormat};
  return std::move(*result);
}

void RoomCrypto::observe_room_event(const brenn::common::records::EventRecord& event, EventOrigin origin) {
  namespace records = brenn::common::records;
  const auto* left = std::get_if<records::PeerLeftEvent>(&event);
  const bool own_status =
      std::holds_alternative<records::RoomStatusChangedEvent>(event) && origin == EventOrigin::OwnStatus;
  // Only a peer leaving and our own status change affect the registry; any other event returns
  // without taking the lock.
  if (left == nullptr && !own_status) return;
  try_locked(registry_mutex_, [&](RoomCryptoState& s) {
    if (left != nullptr) {
      s.registry.remove_peer(left->peer_id);
    } else {
      // Our own status change forgets every peer. The tests show that keys' replay windows survive
      // this, so old records stay refused.
      s.registry.clear_peers();
    }
    return 0;
  });
}

// ---- CipherState ----

std::string display(const BindError& error) {
  // BindError holds either AlreadyBound or a CryptoError from deriving the sending key.
  if (std::holds_alternative<AlreadyBound>(error)) return "cipher is already bound to another room";
  return std::string(display(std::get<CryptoError>(error)));
}

base::Result<Binding, BindError> CipherState::bind() {
  base::PoisonLock lock(mutex_);
  if (lock.poisoned()) base::panic("cipher lock poisoned");
  if (bound_) return Err{BindError{AlreadyBound{}}};
  // The id is taken before the sending key is derived, so a failed bind still uses up an id.
  const std::uint64_t id = g_next_cipher_id.fetch_add(1, std::memory_order_relaxed);
  auto sending = encryptor_from_master_key(master_);
  if (!sending.ok()) return Err{BindError{sending.error()}};
  // Once set, bound_ makes every later bind fail with AlreadyBound.
  bound_ = std::make_shared<RoomCrypto>(std::move(sending.value()), master_, id);
  return Binding{id, bound_};
}

CryptoResult<Unit> CipherState::set_master_key(MasterKey master) {
  base::PoisonLock lock(mutex_);
  if (lock.poisoned()) base::panic("cipher lock poisoned");
  if (bound_) {
    // The sending side first, then the registry, each under its own lock: the registry's revisit
    // derives a key for every peer it opens again, and sealing need not wait for that. The cipher's lock,
    // held throughout, keeps another password change from coming between.
    auto changed = bound_->with_sending([&](RoomCryptoState& s) -> CryptoResult<Unit> {
      auto sending = encryptor_from_master_key(master);
      if (!sending.ok()) return Err{sending.error()};
      s.sending = std::move(sending.value());  // a pending renewal stays pending
      // Storing the master here lets later renewals in outgoing_user_data derive from the new
      // password.
      s.master = master;
      return Unit{};
    });
    // On failure the registry and master_ stay as they were.
    if (!changed.ok()) return changed;
    const std::uint64_t id = bound_->cipher_id();
    // The keys of the stored records the new password opens again are derived first, holding no lock
    // (one PBKDF2 per salt): the registry lock also opens every peer's voice, which a room of many peers
    // would otherwise wait on for the whole revisit. A record that changed meanwhile derives its own.
    std::vector<std::shared_ptr<PreparedKey>> prepared;
    // The registry lock is held only while listing the salts; derivation below runs with no room
    // lock.
    for (auto& salt : bound_->with_registry([&](RoomCryptoState& s) { return s.registry.salts_to_reopen(master); }))
      prepared.push_back(std::make_shared<PreparedKey>(master, salt));
    for (const auto& key : prepared) key->derive();
    bound_->with_registry([&](RoomCryptoState& s) {
      s.registry.set_master_key(
          master,
          [id](std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
            // The callback captures the id rather than the room, so it reaches the room through
            // the table and does nothing if the room is gone.
            push_peer_changed(id, peer_id, user_data);
          },
          prepared);
      return 0;
    });
    // Peers need user data sealed under the new key before they can open anything sent from now
    // on.
    request_rekey(id);
  }
  // While unbound this is all a password change does; a later bind derives its sending key from
  // it.
  master_ = std::move(master);
  return Unit{};
}

PeerStatus CipherState::peer_status(std::uint32_t peer_id) {
  base::PoisonLock lock(mutex_);
  if (lock.poisoned()) base::panic("cipher lock poisoned");
  // An unbound cipher has no registry, so every peer is Unknown.
  if (!bound_) return PeerStatus::Unknown;
  return bound_->with_registry([&](RoomCryptoState& s) { return s.registry.peer_status(peer_id); });
}

MasterKey CipherState::master_key() {
  base::PoisonLock lock(mutex_);
  if (lock.poisoned()) base::panic("cipher lock poisoned");
  return master_;
}

std::shared_ptr<RoomCrypto> CipherState::bound_room() {
  base::PoisonLock lock(mutex_);
  if (lock.poisoned()) base::panic("cipher lock poisoned");
  return bound_;
}

}  // namespace mirk::crypto
