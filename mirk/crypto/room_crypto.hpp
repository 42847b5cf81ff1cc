// A room's crypto state (sending state, peer registry, master key), the cipher state behind a Python
// cipher object, the binding of a cipher to a room and the process-wide map through which a cipher reaches
// its room.
//
// Locks are always taken in this order: cipher state, then RoomCrypto's sending lock, then its registry
// lock, then the cipher-room map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/records/room_events.hpp"
#include "mirk/crypto/decryption.hpp"
#include "mirk/crypto/encryption.hpp"
#include "mirk/crypto/utils.hpp"

namespace mirk::crypto {

using Bytes = std::vector<std::uint8_t>;

// What the cipher needs of the room it serves. The room client implements it; the map holds it weakly.
// Both operations are called with one of RoomCrypto's locks held and with the GIL released, from
// Python threads (set_password, send_datagram) and from the pool thread (renewal): they must not block or
// take the GIL.
class RoomLink {
 public:
  virtual ~RoomLink() = default;
  // Asks the room to send its own user data again (through its filter). Never blocks.
  virtual void request_user_data_resend() = 0;
  // Adds an event (one MessagePack value, as brenn::common::records writes it) to the room's message
  // stream. Never blocks; dropped when the stream is gone.
  virtual void push_message(std::vector<std::uint8_t> packed) = 0;
};

void register_cipher_room(std::uint64_t cipher_id, const std::shared_ptr<RoomLink>& link);
void unregister_cipher_room(std::uint64_t cipher_id);
std::shared_ptr<RoomLink> lookup_cipher_room(std::uint64_t cipher_id);

// The state behind RoomCrypto's two locks. The sending lock guards what seals (`sending`, `master`,
// `renewal_pending`); the registry lock guards what opens (`registry`). `cipher_id` never changes.
// Sealing a voice datagram thus never waits for the registry, which may derive a key for every peer a
// server announces.
struct RoomCryptoState {
  Encryptor sending;
  Decryptor registry;
  MasterKey master;
  std::uint64_t cipher_id = 0;
  bool renewal_pending = false;
};

// The per-room crypto state: the room's filter for user data and messages, the sealing of outgoing and
// opening of incoming voice datagrams, and the event hook.
class RoomCrypto {
 public:
  RoomCrypto(Encryptor sending, MasterKey master, std::uint64_t cipher_id);

  std::uint64_t cipher_id() const { return cipher_id_; }

  // The room filter: none when the data is refused (or the lock is poisoned).
  std::optional<Bytes> outgoing_user_data(Bytes data);
  std::optional<Bytes> incoming_user_data(std::uint32_t peer_id, Bytes data);
  // The same with a key prepared for it (prepare_user_data), taken when it is the one the data needs.
  std::optional<Bytes> incoming_user_data(std::uint32_t peer_id, Bytes data, PreparedKey* prepared);
  // The key derivation that opening this user data of the peer would do, to be run (PreparedKey::derive) on
  // another thread before the data is opened; none when opening it derives nothing. User data under a salt
  // whose key is being prepared already gets that same key: one derivation per salt. Registry lock, briefly.
  std::shared_ptr<PreparedKey> prepare_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> data)
      JORV_EXCLUDES(registry_mutex_);
  std::optional<Bytes> outgoing_message(Bytes data);
  std::optional<Bytes> incoming_message(std::uint32_t peer_id, Bytes data);

  // For the room's send_datagram, with the reading the room made (datagram::read_outgoing); a poisoned lock
  // is a broken invariant (panic).
  CryptoResult<Bytes> encrypt_outgoing_datagram(const brenn::common::datagram::OutgoingDatagram& datagram);
  // The same for bytes the room has not read (they are read here).
  CryptoResult<Bytes> encrypt_outgoing_datagram(std::span<const std::uint8_t> datagram);
  // For the event bridge, with the reading the room made (datagram::read_at): none when the datagram is to
  // be dropped (any failure, or a poisoned lock).
  std::optional<Bytes> decrypt_incoming_datagram(std::uint32_t sender,
                                                 const brenn::common::datagram::OutgoingDatagram& datagram);
  // The same for bytes the room has not read (they are read here).
  std::optional<Bytes> decrypt_incoming_datagram(std::uint32_t sender, std::span<const std::uint8_t> datagram);
  // decrypt_incoming_datagram telling why a datagram is not opened: `KeyPending` when it is sealed and its
  // sender is unknown to the registry, so that its key may still come with user data the room has not yet
  // opened; `Poisoned` for a poisoned lock.
  struct OpenedDatagram {
    enum class Outcome { Opened, KeyPending, Refused, Poisoned } outcome = Outcome::Refused;
    Bytes bytes;
    CryptoError error = CryptoError::InvalidFormat;  // why, when refused
  };
  OpenedDatagram open_incoming_datagram(std::uint32_t sender,
                                        const brenn::common::datagram::OutgoingDatagram& datagram);
  // Where a text of the room's message stream comes from: an event the server sent, or a status change
  // of the room's own connection that the event bridge reports.
  enum class EventOrigin { Server, OwnStatus };
  // The event hook: shown every event before it goes into the room's message stream. A peer that left
  // loses its entry, and a status change of our own connection forgets every peer; a "RoomStatusChanged"
  // event the server sends is only passed on. Neither forgets a key: what a key has said stays said for
  // the room's life (the registry keeps each key's replay windows by salt, not by peer id), so the server
  // cannot make us forget it by announcing a peer gone and back or by forcing a reconnect.
  void observe_room_event(const brenn::common::records::EventRecord& event, EventOrigin origin);

  // Access to the whole state under both locks; a poisoned lock is a broken invariant (panic).
  template <class F>
  auto with_state(F&& f) JORV_EXCLUDES(sending_mutex_, registry_mutex_) {
    base::PoisonLock sending(sending_mutex_);
    if (sending.poisoned()) base::panic("room crypto lock poisoned");
    base::PoisonLock registry(registry_mutex_);
    if (registry.poisoned()) base::panic("room crypto lock poisoned");
    return f(state_);
  }
  // Access under the sending lock only (`f` touches the sending fields alone), or the registry lock only
  // (`f` touches `registry` alone); a poisoned lock is a broken invariant (panic).
  template <class F>
  auto with_sending(F&& f) JORV_EXCLUDES(sending_mutex_) {
    return locked(sending_mutex_, std::forward<F>(f));
  }
  template <class F>
  auto with_registry(F&& f) JORV_EXCLUDES(registry_mutex_) {
    return locked(registry_mutex_, std::forward<F>(f));
  }

 private:
  template <class F>
  auto locked(base::PoisonMutex& mutex, F&& f) JORV_EXCLUDES(mutex) {
    base::PoisonLock lock(mutex);
    if (lock.poisoned()) base::panic("room crypto lock poisoned");
    return f(state_held(mutex));
  }
  // The same, giving nullopt on a poisoned lock.
  template <class F>
  std::optional<std::invoke_result_t<F&, RoomCryptoState&>> try_locked(base::PoisonMutex& mutex, F&& f)
      JORV_EXCLUDES(mutex) {
    base::PoisonLock lock(mutex);
    if (lock.poisoned()) return std::nullopt;
    return f(state_held(mutex));
  }
  // The state for a holder of one of the two locks. The analysis cannot tie a field of RoomCryptoState to
  // its lock (the struct stays a plain value for the tools that seal and open without a room), so the
  // whole state is guarded by both locks and a holder of one reaches it here; which fields it may touch
  // is the rule written at RoomCryptoState.
  RoomCryptoState& state_held([[maybe_unused]] base::PoisonMutex& held)
      JORV_REQUIRES(held) JORV_NO_THREAD_SAFETY_ANALYSIS {
    return state_;
  }
  // The filter's shape: `f` gives the filtered bytes or none; none too on a poisoned lock.
  template <class F>
  std::optional<Bytes> filtered(base::PoisonMutex& mutex, F&& f) JORV_EXCLUDES(mutex);

  friend class CipherState;  // names sending_mutex_ in its lock order

  base::PoisonMutex sending_mutex_;
  base::PoisonMutex registry_mutex_ JORV_ACQUIRED_AFTER(sending_mutex_);
  RoomCryptoState state_ JORV_GUARDED_BY(sending_mutex_) JORV_GUARDED_BY(registry_mutex_);
  // The keys handed out by prepare_user_data that some user data still holds, by salt.
  std::map<std::vector<std::uint8_t>, std::weak_ptr<PreparedKey>, std::less<>> preparing_
      JORV_GUARDED_BY(registry_mutex_);
  const std::uint64_t cipher_id_;
};

// State-level operations (the caller holds the RoomCrypto lock of the fields they touch: sealing and the
// renewal check the sending lock, opening the registry lock).
CryptoResult<Bytes> encrypt_outgoing_datagram(RoomCryptoState& state,
                                              const brenn::common::datagram::OutgoingDatagram& datagram);
CryptoResult<Bytes> encrypt_outgoing_datagram(RoomCryptoState& state, std::span<const std::uint8_t> datagram);
CryptoResult<Bytes> decrypt_incoming_datagram(RoomCryptoState& state, std::uint32_t sender,
                                              const brenn::common::datagram::OutgoingDatagram& datagram);
CryptoResult<Bytes> decrypt_incoming_datagram(RoomCryptoState& state, std::uint32_t sender,
                                              std::span<const std::uint8_t> datagram);
// After every sealing: requests one resend of the own user data when the sending key is due for renewal.
void check_renewal(RoomCryptoState& state);
void request_rekey(std::uint64_t cipher_id);
void push_peer_changed(std::uint64_t cipher_id, std::uint32_t peer_id, std::span<const std::uint8_t> user_data);

struct AlreadyBound {};
using BindError = std::variant<AlreadyBound, CryptoError>;
std::string display(const BindError& error);

struct Binding {
  std::uint64_t cipher_id;
  std::shared_ptr<RoomCrypto> room;
};

// The state of one cipher object, shared by the Python object and the room it is bound to.
class CipherState {
 public:
  explicit CipherState(MasterKey master) : master_(std::move(master)) {}

  // Binds the cipher to a new room: a fresh cipher id and a new RoomCrypto. A cipher serves one room.
  base::Result<Binding, BindError> bind() JORV_EXCLUDES(mutex_);
  // Installs a new master key (already derived, or none) and, when bound, renews the room's sending state,
  // revisits the peers and asks the room to resend its user data. On failure nothing changes.
  CryptoResult<Unit> set_master_key(MasterKey master) JORV_EXCLUDES(mutex_);
  PeerStatus peer_status(std::uint32_t peer_id) JORV_EXCLUDES(mutex_);

  MasterKey master_key() JORV_EXCLUDES(mutex_);
  std::shared_ptr<RoomCrypto> bound_room() JORV_EXCLUDES(mutex_);

 private:
  base::PoisonMutex mutex_ JORV_ACQUIRED_BEFORE(RoomCrypto::sending_mutex_);
  MasterKey master_ JORV_GUARDED_BY(mutex_);
  std::shared_ptr<RoomCrypto> bound_ JORV_GUARDED_BY(mutex_);
};

}  // namespace mirk::crypto
