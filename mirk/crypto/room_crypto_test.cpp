// A cipher bound to a room: binding, password changes, renewal, the filter operations and the event hook.
#include "mirk/crypto/room_crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/room_events.hpp"
#include "mirk/crypto/crypto_test_support.hpp"

using namespace mirk::crypto;
using namespace mirk::crypto::test;
using Origin = RoomCrypto::EventOrigin;
namespace records = brenn::common::records;

namespace {
records::EventRecord joining() { return records::RoomStatusChangedEvent{records::RoomStatus::Joining, ""}; }
records::EventRecord peer_left(std::uint32_t peer) { return records::PeerLeftEvent{peer}; }
}  // namespace

namespace {

struct FakeLink : RoomLink {
  int resends = 0;
  std::vector<std::vector<std::uint8_t>> messages;
  void request_user_data_resend() override { ++resends; }
  void push_message(std::vector<std::uint8_t> packed) override { messages.push_back(std::move(packed)); }
};

const Bytes kUserData = {0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'};
const Bytes kVoice = {0x00, 0x01, 0x07, 0x90, 0x82, 0x01, 0x01, 0x04, 0xC4, 0x01, 0xAA};  // prefix 0

struct Room {
  std::shared_ptr<CipherState> cipher;
  Binding binding;
  std::shared_ptr<FakeLink> link;
  ~Room() { unregister_cipher_room(binding.cipher_id); }
};

Room bound_room(MasterKey master) {
  auto cipher = std::make_shared<CipherState>(std::move(master));
  auto binding = cipher->bind().value();
  auto link = std::make_shared<FakeLink>();
  register_cipher_room(binding.cipher_id, link);
  return Room{cipher, binding, link};
}

// A peer's own sealed user data, under the given master key.
Bytes peer_user_data(const MasterKey& master, std::uint8_t salt = 40) {
  auto e = encryptor_with_salt(*master, fixed_salt(salt));
  return seal(e, Kind::UserData, kUserData).value();
}

}  // namespace

TEST(CipherBinding, ACipherServesOneRoom) {
  CipherState cipher(fixed_master(1));
  EXPECT_EQ(cipher.peer_status(5), PeerStatus::Unknown);
  auto first = cipher.bind();
  ASSERT_TRUE(first.ok());
  auto second = cipher.bind();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(display(second.error()), "cipher is already bound to another room");
  CipherState other(nullptr);
  EXPECT_GT(other.bind().value().cipher_id, first.value().cipher_id);

  // A failing random source fails the binding and uses up its id; the cipher stays unbound.
  CipherState failing(fixed_master(1));
  test_hooks::set_random_source([](std::span<std::uint8_t>) { return false; });
  auto failed = failing.bind();
  test_hooks::set_random_source(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(display(failed.error()), "failed to get randomized value");
  EXPECT_EQ(failing.bound_room(), nullptr);
  EXPECT_TRUE(failing.bind().ok());
}

TEST(CipherBinding, NoPasswordThenThePeersPassword) {
  auto room = bound_room(nullptr);
  auto& rc = *room.binding.room;
  EXPECT_EQ(rc.outgoing_user_data(kUserData), kUserData);
  EXPECT_EQ(rc.outgoing_message(bytes("m")), bytes("m"));
  EXPECT_EQ(rc.encrypt_outgoing_datagram(kVoice).value(), kVoice);

  const auto peer_pw = fixed_master(3);
  EXPECT_EQ(rc.incoming_user_data(9, peer_user_data(peer_pw)), std::nullopt);
  EXPECT_EQ(rc.incoming_user_data(10, kUserData), kUserData);
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::PasswordMismatch);
  EXPECT_EQ(room.cipher->peer_status(10), PeerStatus::Unencrypted);

  ASSERT_TRUE(room.cipher->set_master_key(fixed_master(3)).ok());
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::Encrypted);
  EXPECT_EQ(room.cipher->peer_status(10), PeerStatus::PasswordMismatch);
  ASSERT_EQ(room.link->messages.size(), 1u);
  auto event = brenn::common::msgpack::read_msgpack_value(room.link->messages[0]);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(brenn::common::records::value_to_json(event.value().value),
            R"({"PeerChanged":{"peer_id":9,"user_data":{"name":"a"}}})");
  EXPECT_EQ(room.link->resends, 1);
  // Own data is sealed from now on.
  auto own = rc.outgoing_user_data(kUserData).value();
  EXPECT_TRUE(std::equal(kRecordMagic.begin(), kRecordMagic.end(), own.begin()));
}

TEST(CipherBinding, PasswordChangesWhileBound) {
  const auto pw = fixed_master(3);
  auto room = bound_room(pw);
  auto& rc = *room.binding.room;
  ASSERT_TRUE(rc.incoming_user_data(9, peer_user_data(pw)).has_value());
  EXPECT_EQ(rc.incoming_user_data(10, kUserData), std::nullopt);
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::Encrypted);
  EXPECT_EQ(room.cipher->peer_status(10), PeerStatus::PasswordMismatch);

  // The same password again: new salt for the own data, statuses unchanged.
  const auto before = rc.outgoing_user_data(kUserData).value();
  ASSERT_TRUE(room.cipher->set_master_key(fixed_master(3)).ok());
  EXPECT_EQ(room.link->resends, 1);
  const auto after = rc.outgoing_user_data(kUserData).value();
  EXPECT_NE(Bytes(before.begin() + 11, before.begin() + 43), Bytes(after.begin() + 11, after.begin() + 43));
  EXPECT_EQ(after[43], 0x01);  // counter restarts at 1
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::Encrypted);
  EXPECT_TRUE(room.link->messages.empty());

  // A failing random source: nothing changes anywhere.
  test_hooks::set_random_source([](std::span<std::uint8_t>) { return false; });
  auto failed = room.cipher->set_master_key(fixed_master(5));
  test_hooks::set_random_source(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), CryptoError::RandomFailed);
  EXPECT_TRUE(same_master_key(room.cipher->master_key(), pw));
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::Encrypted);
  EXPECT_EQ(room.link->resends, 1);

  // Removing the password: own data plain, keyed peers mismatch, plain peers unencrypted.
  ASSERT_TRUE(room.cipher->set_master_key(nullptr).ok());
  EXPECT_EQ(room.link->resends, 2);
  EXPECT_EQ(rc.outgoing_user_data(kUserData), kUserData);
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::PasswordMismatch);
  EXPECT_EQ(room.cipher->peer_status(10), PeerStatus::Unencrypted);
}

TEST(CipherBinding, RenewalIsRequestedOnceAndCarriedOutByTheNextUserData) {
  const auto pw = fixed_master(3);
  auto room = bound_room(pw);
  auto& rc = *room.binding.room;
  auto first_ud = rc.outgoing_user_data(kUserData).value();
  Decryptor receiver(pw);
  Bytes out(first_ud.size());
  ASSERT_TRUE(receiver.decrypt_user_data(1, first_ud, out).ok());

  rc.with_state([](RoomCryptoState& s) {
    s.sending.packets = 999998;
    return 0;
  });
  ASSERT_TRUE(rc.outgoing_message(bytes("a")).has_value());  // packets 999999: not yet
  EXPECT_EQ(room.link->resends, 0);
  ASSERT_TRUE(rc.outgoing_message(bytes("b")).has_value());  // 1000000: renewal requested
  EXPECT_EQ(room.link->resends, 1);
  ASSERT_TRUE(rc.encrypt_outgoing_datagram(kVoice).ok());  // the old key goes on sealing
  ASSERT_TRUE(rc.outgoing_message(bytes("c")).has_value());
  EXPECT_EQ(room.link->resends, 1);

  auto renewed = rc.outgoing_user_data(kUserData).value();
  EXPECT_NE(Bytes(first_ud.begin() + 11, first_ud.begin() + 43), Bytes(renewed.begin() + 11, renewed.begin() + 43));
  EXPECT_EQ(renewed[43], 0x01);
  out.assign(renewed.size(), 0);
  ASSERT_TRUE(receiver.decrypt_user_data(1, renewed, out).ok());
  auto msg = rc.outgoing_message(bytes("after")).value();
  EXPECT_EQ(msg[9], 0x01);
  out.assign(msg.size(), 0);
  EXPECT_EQ(receiver.decrypt_message(1, msg, out).value(), 5u);
  rc.with_state([](RoomCryptoState& s) {
    EXPECT_EQ(s.sending.packets, 2u);
    EXPECT_FALSE(s.renewal_pending);
    return 0;
  });
}

TEST(CipherBinding, UsedUpCounterFailsTheSealAndRenews) {
  auto room = bound_room(fixed_master(3));
  auto& rc = *room.binding.room;
  rc.with_state([](RoomCryptoState& s) {
    s.sending.counters[static_cast<std::size_t>(PayloadKind::Datagram)] = 0xFFFFFFFEu;
    return 0;
  });
  auto refused = rc.encrypt_outgoing_datagram(kVoice);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(display(refused.error()), "data authentication failed");
  EXPECT_EQ(room.link->resends, 1);
  EXPECT_FALSE(rc.encrypt_outgoing_datagram(kVoice).ok());
  EXPECT_EQ(room.link->resends, 1);
  // The resent user data carries the new key; datagrams seal again from counter 1.
  ASSERT_TRUE(rc.outgoing_user_data(kUserData).has_value());
  auto sealed = rc.encrypt_outgoing_datagram(kVoice).value();
  EXPECT_EQ(sealed[1 + 3 + 8], 0x01);
}

TEST(CipherBinding, DatagramPrefixesAndSenders) {
  const auto pw = fixed_master(3);
  auto alice = bound_room(pw);
  auto bob = bound_room(pw);
  auto& a = *alice.binding.room;
  auto& b = *bob.binding.room;
  ASSERT_TRUE(b.incoming_user_data(1, a.outgoing_user_data(kUserData).value()).has_value());

  Bytes body(kVoice.begin() + 1, kVoice.end());
  for (const Bytes& prefix : {Bytes{0x00}, Bytes{0x40, 0x01}, Bytes{0x80, 0, 0, 1}, Bytes{0xC0, 0, 0, 0, 0, 0, 0, 1}}) {
    Bytes d = prefix;
    d.insert(d.end(), body.begin(), body.end());
    auto sealed = a.encrypt_outgoing_datagram(d).value();
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + static_cast<long>(prefix.size())), prefix);
    EXPECT_LE(sealed.size(), d.size() + kDatagramOverhead);
    EXPECT_EQ(b.decrypt_incoming_datagram(1, sealed), d);
    // The prefix is not authenticated: another session prefix still opens (a fresh counter is needed).
    auto again = a.encrypt_outgoing_datagram(d).value();
    again[prefix.size() - 1] ^= 0x01;
    EXPECT_TRUE(b.decrypt_incoming_datagram(1, again).has_value());
    EXPECT_EQ(b.decrypt_incoming_datagram(2, a.encrypt_outgoing_datagram(d).value()), std::nullopt);
  }
  for (const Bytes& short_one : {Bytes{}, Bytes{0x40}, Bytes{0x80, 0, 0}, Bytes{0xC0, 1, 2, 3, 4, 5, 6}}) {
    EXPECT_EQ(a.encrypt_outgoing_datagram(short_one).error(), CryptoError::InvalidFormat);
    EXPECT_EQ(b.decrypt_incoming_datagram(1, short_one), std::nullopt);
  }
  auto unkeyed = bound_room(nullptr);
  EXPECT_EQ(unkeyed.binding.room->encrypt_outgoing_datagram(Bytes{0x40}).error(), CryptoError::InvalidFormat);
}

TEST(CipherBinding, EventHookForgetsPeers) {
  const auto pw = fixed_master(3);
  auto room = bound_room(pw);
  auto& rc = *room.binding.room;
  for (std::uint32_t p : {7u, 8u}) ASSERT_TRUE(rc.incoming_user_data(p, peer_user_data(pw, static_cast<std::uint8_t>(p))).has_value());
  rc.observe_room_event(records::OtherEvent{}, Origin::Server);
  rc.observe_room_event(records::OtherEvent{}, Origin::OwnStatus);
  EXPECT_EQ(room.cipher->peer_status(7), PeerStatus::Encrypted);
  // A status text the server sends as a room event is passed on without forgetting anyone.
  rc.observe_room_event(joining(), Origin::Server);
  EXPECT_EQ(room.cipher->peer_status(7), PeerStatus::Encrypted);
  rc.observe_room_event(peer_left(7), Origin::Server);
  EXPECT_EQ(room.cipher->peer_status(7), PeerStatus::Unknown);
  EXPECT_EQ(room.cipher->peer_status(8), PeerStatus::Encrypted);
  rc.observe_room_event(joining(), Origin::OwnStatus);
  EXPECT_EQ(room.cipher->peer_status(8), PeerStatus::Unknown);
  // The master key and sending state stay.
  EXPECT_TRUE(rc.outgoing_message(bytes("m")).has_value());
}

TEST(CipherBinding, ReleasedRoomIsNoLongerReached) {
  auto room = bound_room(fixed_master(3));
  unregister_cipher_room(room.binding.cipher_id);
  ASSERT_TRUE(room.cipher->set_master_key(fixed_master(4)).ok());
  EXPECT_EQ(room.link->resends, 0);
  // A link that died is not reached either.
  auto other = bound_room(fixed_master(3));
  other.link.reset();
  EXPECT_EQ(lookup_cipher_room(other.binding.cipher_id), nullptr);
}

TEST(CipherBinding, PoisonedLockDropsFilterDataAndPanicsForSendDatagram) {
  auto room = bound_room(fixed_master(3));
  auto& rc = *room.binding.room;
  EXPECT_THROW(rc.with_state([](RoomCryptoState&) -> int { base::panic("broken"); }), base::Panic);
  EXPECT_EQ(rc.outgoing_message(bytes("m")), std::nullopt);
  EXPECT_EQ(rc.incoming_user_data(1, kUserData), std::nullopt);
  EXPECT_EQ(rc.decrypt_incoming_datagram(1, kVoice), std::nullopt);
  rc.observe_room_event(joining(), Origin::OwnStatus);
  EXPECT_THROW((void)rc.encrypt_outgoing_datagram(kVoice), base::Panic);
  EXPECT_THROW((void)room.cipher->peer_status(1), base::Panic);
}

namespace {

// A link whose event queue holds whoever pushes to it until the test lets go: the registry's lock stays
// taken for as long as the test wants, as it does while a server announces thousands of peers.
struct StallingLink : FakeLink {
  std::promise<void> entered;
  std::shared_future<void> release;
  void push_message(std::vector<std::uint8_t> packed) override {
    entered.set_value();
    release.wait();
    FakeLink::push_message(std::move(packed));
  }
};

}  // namespace

TEST(CipherBinding, SealingDoesNotWaitForTheRegistry) {
  const auto pw = fixed_master(3);
  auto cipher = std::make_shared<CipherState>(nullptr);
  auto binding = cipher->bind().value();
  auto link = std::make_shared<StallingLink>();
  std::promise<void> let_go;
  link->release = let_go.get_future().share();
  register_cipher_room(binding.cipher_id, link);
  auto& rc = *binding.room;
  EXPECT_EQ(rc.incoming_user_data(9, peer_user_data(pw)), std::nullopt);  // stored until the password comes

  // The password opens peer 9's stored record; reporting it stalls inside the registry.
  std::thread changer([&] { ASSERT_TRUE(cipher->set_master_key(pw).ok()); });
  link->entered.get_future().wait();
  auto sealed = std::async(std::launch::async, [&] { return rc.encrypt_outgoing_datagram(kVoice); });
  auto message = std::async(std::launch::async, [&] { return rc.outgoing_message(bytes("m")); });
  const bool sealed_in_time = sealed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool message_in_time = message.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  let_go.set_value();
  changer.join();
  EXPECT_TRUE(sealed_in_time);
  EXPECT_TRUE(message_in_time);
  ASSERT_TRUE(sealed.get().ok());
  EXPECT_TRUE(message.get().has_value());
  EXPECT_EQ(cipher->peer_status(9), PeerStatus::Encrypted);
  unregister_cipher_room(binding.cipher_id);
}

TEST(CipherBinding, ConcurrentUseFromManyThreads) {
  // Python threads seal datagrams and change the password while the pool thread filters and opens; every
  // path takes the locks in the same order, so this ends, and every result is either data or a refusal.
  const auto pw = fixed_master(3);
  auto alice = bound_room(pw);
  auto bob = bound_room(pw);
  auto& a = *alice.binding.room;
  auto& b = *bob.binding.room;
  ASSERT_TRUE(b.incoming_user_data(1, a.outgoing_user_data(kUserData).value()).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      auto sealed = a.encrypt_outgoing_datagram(kVoice);
      ASSERT_TRUE(sealed.ok());
      // Opening races with the key changes: it may be refused, but what opens is the datagram itself.
      if (auto d = b.decrypt_incoming_datagram(1, sealed.value())) {
        EXPECT_EQ(*d, kVoice);
        opened.fetch_add(1);
      }
    }
    stop = true;
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      ASSERT_TRUE(alice.cipher->set_master_key(fixed_master(static_cast<std::uint8_t>(3 + (i & 1)))).ok());
      if (auto ud = a.outgoing_user_data(kUserData)) (void)b.incoming_user_data(1, std::move(*ud));
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)bob.cipher->peer_status(1);
      (void)b.outgoing_message(bytes("m"));
      b.observe_room_event(peer_left(99), Origin::Server);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_LE(opened.load(), 2000);
}

// A peer's key derived ahead, off the thread that opens: asked for only where opening would derive, one per
// salt, and taken only by the user data it was derived for; a datagram from a sender the registry does not
// know yet is told apart from one it refuses.
TEST(CipherBinding, KeysPreparedAheadOfTheirUserData) {
  auto master = fixed_master(1);
  Room room = bound_room(master);
  RoomCrypto& crypto = *room.binding.room;
  const Bytes alice = peer_user_data(master, 40);
  const Bytes bob = peer_user_data(master, 41);

  auto for_alice = crypto.prepare_user_data(7, alice);
  ASSERT_NE(for_alice, nullptr);
  EXPECT_EQ(crypto.prepare_user_data(8, alice), for_alice);  // the same salt: one derivation
  EXPECT_EQ(crypto.prepare_user_data(7, kUserData), nullptr);  // plain user data derives nothing
  std::thread([&] { for_alice->derive(); }).join();
  EXPECT_EQ(crypto.incoming_user_data(7, alice, for_alice.get()), kUserData);
  EXPECT_EQ(crypto.prepare_user_data(7, alice), nullptr);  // its key is at hand

  // A key prepared for another salt, or under another password, is not taken: the data derives its own.
  auto wrong = std::make_shared<PreparedKey>(fixed_master(2), fixed_salt(41));
  EXPECT_EQ(crypto.incoming_user_data(9, bob, wrong.get()), kUserData);
  EXPECT_EQ(room.cipher->peer_status(9), PeerStatus::Encrypted);

  namespace dg = brenn::common::datagram;
  auto sealed_voice = [&](std::uint8_t salt) {
    auto e = encryptor_with_salt(*master, fixed_salt(salt));
    Bytes out = {0x00};
    const Bytes body = seal(e, Kind::Datagram, Bytes(kVoice.begin() + 1, kVoice.end())).value();
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  using Outcome = RoomCrypto::OpenedDatagram::Outcome;
  const Bytes from_alice = sealed_voice(40);
  EXPECT_EQ(crypto.open_incoming_datagram(7, dg::read_outgoing(from_alice)).outcome, Outcome::Opened);
  EXPECT_EQ(crypto.open_incoming_datagram(11, dg::read_outgoing(from_alice)).outcome, Outcome::KeyPending);
  const Bytes plain_user_data = kUserData;
  EXPECT_FALSE(crypto.incoming_user_data(12, plain_user_data).has_value());  // known to the registry, plain
  auto refused = crypto.open_incoming_datagram(12, dg::read_outgoing(from_alice));
  EXPECT_EQ(refused.outcome, Outcome::Refused);
  EXPECT_EQ(refused.error, CryptoError::MissingPeerKey);
}

namespace {
// What a derivation found of the registry lock: a thread started at the derivation's start takes the lock
// (prepare_user_data) within a second, or the derivation holds it.
RoomCrypto* g_observed_room = nullptr;
std::atomic<int> g_derivations_holding_the_registry{0};
std::vector<std::thread> g_lock_takers;
void check_registry_free() {
  auto taken = std::make_shared<std::promise<void>>();
  auto future = taken->get_future();
  g_lock_takers.emplace_back([taken] {
    (void)g_observed_room->prepare_user_data(99, kUserData);
    taken->set_value();
  });
  if (future.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) ++g_derivations_holding_the_registry;
}
}  // namespace

// A password change opens every stored record the new password reads, one key derivation each; they are
// derived before the registry is locked (each peer's voice opens under that lock), and each record takes
// the key derived for its salt.
TEST(CipherBinding, APasswordChangeDerivesItsPeersKeysOutsideTheRegistryLock) {
  const auto theirs = fixed_master(3);
  auto room = bound_room(fixed_master(4));
  RoomCrypto& rc = *room.binding.room;
  for (std::uint32_t p : {7u, 8u, 9u})
    EXPECT_FALSE(rc.incoming_user_data(p, peer_user_data(theirs, static_cast<std::uint8_t>(p))));
  EXPECT_FALSE(rc.incoming_user_data(10, peer_user_data(theirs, 7)));  // the same salt as peer 7's

  g_observed_room = &rc;
  int derivations = 0;
  static int* counted = &derivations;
  test_hooks::set_derive_observer([] {
    ++*counted;
    check_registry_free();
  });
  ASSERT_TRUE(room.cipher->set_master_key(theirs).ok());
  test_hooks::set_derive_observer(nullptr);
  for (auto& t : g_lock_takers) t.join();
  g_lock_takers.clear();

  EXPECT_EQ(g_derivations_holding_the_registry.load(), 0);
  EXPECT_EQ(derivations, 4);  // the own sending key, and one per salt (7, 8, 9)
  for (std::uint32_t p : {7u, 8u, 9u}) EXPECT_EQ(room.cipher->peer_status(p), PeerStatus::Encrypted);
  EXPECT_EQ(room.link->messages.size(), 3u);  // peer 10's record is the key peer 7 holds
}
