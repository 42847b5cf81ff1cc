// The peers' key registry: encryption status, what opening does to a peer's entry, password changes.
#include <gtest/gtest.h>

#include "mirk/crypto/crypto_test_support.hpp"

using namespace mirk::crypto;
using namespace mirk::crypto::test;

namespace {

const Bytes kUserData = {0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA1, 'a'};
const Bytes kVoice = {0x01, 0x07, 0x90, 0x82, 0x01, 0x01, 0x04, 0xC4, 0x01, 0xAA};

struct Opened {
  std::uint32_t peer;
  Bytes data;
};

}  // namespace

TEST(PeerRegistry, StatusTable) {
  auto mine = fixed_master(1);
  auto theirs = fixed_master(2);
  auto same = encryptor_with_salt(*mine, fixed_salt(3));
  auto other = encryptor_with_salt(*theirs, fixed_salt(4));
  const auto sealed_same = seal(same, Kind::UserData, kUserData).value();
  const auto sealed_other = seal(other, Kind::UserData, kUserData).value();

  struct Case {
    const char* what;
    bool local_password;
    const Bytes* user_data;
    PeerStatus status;
    std::optional<CryptoError> error;
  } cases[] = {
      {"plain, no password", false, &kUserData, PeerStatus::Unencrypted, std::nullopt},
      {"plain, password", true, &kUserData, PeerStatus::PasswordMismatch, CryptoError::UnencryptedData},
      {"sealed, no password", false, &sealed_same, PeerStatus::PasswordMismatch, CryptoError::EncryptedData},
      {"sealed, same password", true, &sealed_same, PeerStatus::Encrypted, std::nullopt},
      {"sealed, other password", true, &sealed_other, PeerStatus::PasswordMismatch, CryptoError::AuthenticationFailed},
  };
  for (const auto& c : cases) {
    Decryptor d(c.local_password ? mine : nullptr);
    EXPECT_EQ(d.peer_status(9), PeerStatus::Unknown) << c.what;
    auto r = open(d, Kind::UserData, 9, *c.user_data);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_EQ(r.value(), kUserData) << c.what;
    }
    EXPECT_EQ(d.peer_status(9), c.status) << c.what;
    EXPECT_EQ(d.peer_status(10), PeerStatus::Unknown) << c.what;
  }
}

TEST(PeerRegistry, UnknownPeerCannotSendSealedData) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(3));
  Decryptor d(master);
  auto dg = seal(e, Kind::Datagram, kVoice).value();
  auto msg = seal(e, Kind::Message, bytes("m")).value();
  EXPECT_EQ(open(d, Kind::Datagram, 9, dg).error(), CryptoError::MissingPeerKey);
  // Empty registry: every message from a sender other than 0 is refused, sealed or plain.
  EXPECT_EQ(open(d, Kind::Message, 9, msg).error(), CryptoError::MissingPeerKey);
  EXPECT_EQ(open(d, Kind::Message, 9, bytes("plain")).error(), CryptoError::MissingPeerKey);
  // Sender 0 (the server) always passes unchanged.
  EXPECT_EQ(open(d, Kind::Message, 0, msg).value(), msg);
  EXPECT_EQ(open(d, Kind::Message, 0, bytes("plain")).value(), bytes("plain"));
  // Once the peer's user data opened, its datagrams and messages open too.
  ASSERT_TRUE(open(d, Kind::UserData, 9, seal(e, Kind::UserData, kUserData).value()).ok());
  EXPECT_EQ(open(d, Kind::Datagram, 9, dg).value(), kVoice);
  EXPECT_EQ(open(d, Kind::Message, 9, msg).value(), bytes("m"));
  // ...but not as another sender, and a plain message from a keyed peer is refused.
  EXPECT_EQ(open(d, Kind::Datagram, 8, dg).error(), CryptoError::MissingPeerKey);
  EXPECT_EQ(open(d, Kind::Message, 9, bytes("plain")).error(), CryptoError::MissingPeerKey);
}

TEST(PeerRegistry, PlainPeerMessagesPassEvenWithPassword) {
  Decryptor d(fixed_master(1));
  EXPECT_EQ(open(d, Kind::UserData, 4, kUserData).error(), CryptoError::UnencryptedData);
  EXPECT_EQ(open(d, Kind::Message, 4, bytes("hi")).value(), bytes("hi"));
  EXPECT_EQ(open(d, Kind::Datagram, 4, kVoice).error(), CryptoError::UnencryptedData);
}

TEST(PeerRegistry, BrokenHeaderFromNewPeerLeavesPlainEntry) {
  Decryptor d(fixed_master(1));
  Bytes magic_only(kRecordMagic.begin(), kRecordMagic.end());
  Bytes wrong_count = magic_only;
  wrong_count.push_back(0x92);
  Bytes salt_not_bin = magic_only;
  salt_not_bin.insert(salt_not_bin.end(), {0x93, 0xA2, 'a', 'b'});
  Bytes salt_past_end = magic_only;
  salt_past_end.insert(salt_past_end.end(), {0x93, 0xC4, 0x20, 1, 2, 3});
  struct Case {
    const Bytes* data;
    CryptoError error;
  } cases[] = {{&magic_only, CryptoError::InvalidFormat},
               {&wrong_count, CryptoError::InvalidFormat},
               {&salt_not_bin, CryptoError::InvalidFormat},
               {&salt_past_end, CryptoError::UnexpectedEnd}};
  std::uint32_t peer = 20;
  for (const auto& c : cases) {
    EXPECT_EQ(open(d, Kind::UserData, peer, *c.data).error(), c.error);
    ASSERT_NE(d.entry(peer), nullptr);
    EXPECT_EQ(d.entry(peer)->state, PeerState::Plain);
    ++peer;
  }
}

TEST(PeerRegistry, ReplayedOrForgedRecordKeepsVerifiedPeer) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(3));
  Decryptor d(master);
  const auto first = seal(e, Kind::UserData, kUserData).value();
  ASSERT_TRUE(open(d, Kind::UserData, 9, first).ok());
  ASSERT_EQ(d.peer_status(9), PeerStatus::Encrypted);

  // The same record again: refused, but the peer stays verified and its key keeps working.
  EXPECT_EQ(open(d, Kind::UserData, 9, first).error(), CryptoError::Replayed);
  EXPECT_EQ(d.peer_status(9), PeerStatus::Encrypted);
  Bytes forged = seal(e, Kind::UserData, kUserData).value();
  forged.back() ^= 1;
  EXPECT_EQ(open(d, Kind::UserData, 9, forged).error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(d.peer_status(9), PeerStatus::Encrypted);
  EXPECT_EQ(open(d, Kind::Message, 9, seal(e, Kind::Message, bytes("m")).value()).value(), bytes("m"));
  // The genuine next record (counter 3; 2 was the forged one) still opens.
  EXPECT_EQ(open(d, Kind::UserData, 9, seal(e, Kind::UserData, bytes("v2")).value()).value(), bytes("v2"));

  // A record under a new salt that fails still counts as a mismatch.
  auto stranger = encryptor_with_salt(*fixed_master(2), fixed_salt(4));
  EXPECT_EQ(open(d, Kind::UserData, 9, seal(stranger, Kind::UserData, kUserData).value()).error(),
            CryptoError::AuthenticationFailed);
  EXPECT_EQ(d.peer_status(9), PeerStatus::PasswordMismatch);
}

TEST(PeerRegistry, RenewedSaltStartsFreshWindows) {
  auto master = fixed_master(1);
  Decryptor d(master);
  auto old_state = encryptor_with_salt(*master, fixed_salt(3));
  ASSERT_TRUE(open(d, Kind::UserData, 9, seal(old_state, Kind::UserData, kUserData).value()).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(open(d, Kind::Message, 9, seal(old_state, Kind::Message, bytes("m")).value()).ok());
  auto renewed = encryptor_with_salt(*master, fixed_salt(5));
  ASSERT_TRUE(open(d, Kind::UserData, 9, seal(renewed, Kind::UserData, kUserData).value()).ok());
  // Counter 1 again under the new key.
  EXPECT_EQ(open(d, Kind::Message, 9, seal(renewed, Kind::Message, bytes("n")).value()).value(), bytes("n"));
  // The old key is gone.
  EXPECT_EQ(open(d, Kind::Message, 9, seal(old_state, Kind::Message, bytes("m")).value()).error(),
            CryptoError::AuthenticationFailed);
}

TEST(PeerRegistry, PasswordChangesRevisitEveryPeer) {
  auto pw = fixed_master(1);
  auto e = encryptor_with_salt(*pw, fixed_salt(3));
  const auto sealed = seal(e, Kind::UserData, kUserData).value();
  std::vector<Opened> opened;
  auto record = [&](std::uint32_t peer, std::span<const std::uint8_t> data) {
    opened.push_back({peer, Bytes(data.begin(), data.end())});
  };

  Decryptor d(nullptr);
  EXPECT_EQ(open(d, Kind::UserData, 1, kUserData).value(), kUserData);            // plain peer
  EXPECT_EQ(open(d, Kind::UserData, 2, sealed).error(), CryptoError::EncryptedData);  // sealed peer
  EXPECT_EQ(d.peer_status(1), PeerStatus::Unencrypted);
  EXPECT_EQ(d.peer_status(2), PeerStatus::PasswordMismatch);

  // The peer's password opens the stored record and reports it.
  d.set_master_key(fixed_master(1), record);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].peer, 2u);
  EXPECT_EQ(opened[0].data, kUserData);
  EXPECT_EQ(d.peer_status(1), PeerStatus::PasswordMismatch);
  EXPECT_EQ(d.peer_status(2), PeerStatus::Encrypted);
  // The retried key serves the peer's datagrams.
  EXPECT_EQ(open(d, Kind::Datagram, 2, seal(e, Kind::Datagram, kVoice).value()).value(), kVoice);

  // The same password again changes nothing.
  d.set_master_key(fixed_master(1), record);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(d.peer_status(2), PeerStatus::Encrypted);

  // Another password: the keyed peer becomes a mismatch without being retried in the same pass.
  d.set_master_key(fixed_master(7), record);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(d.peer_status(2), PeerStatus::PasswordMismatch);

  // Removing the password: keyed peers mismatch, plain peers become unencrypted.
  d.set_master_key(fixed_master(1), record);
  EXPECT_EQ(opened.size(), 2u);
  d.set_master_key(nullptr, record);
  EXPECT_EQ(d.peer_status(1), PeerStatus::Unencrypted);
  EXPECT_EQ(d.peer_status(2), PeerStatus::PasswordMismatch);
  EXPECT_EQ(opened.size(), 2u);

  d.remove_peer(2);
  EXPECT_EQ(d.peer_status(2), PeerStatus::Unknown);
  d.clear_peers();
  EXPECT_EQ(d.peer_status(1), PeerStatus::Unknown);
}

// The server gives the peer ids and says who is present; a key's replay windows do not depend on it.
TEST(SenderKeys, OutliveThePeerIdsTheServerGives) {
  auto master = fixed_master(1);
  auto alice = encryptor_with_salt(*master, fixed_salt(3));
  const auto joined = seal(alice, Kind::UserData, kUserData).value();
  std::vector<Bytes> said;
  for (int i = 0; i < 5; ++i) said.push_back(seal(alice, Kind::Message, bytes("old")).value());
  const auto voice = seal(alice, Kind::Datagram, kVoice).value();

  struct Case {
    const char* what;
    void (*forget)(Decryptor&);
    std::uint32_t back_as;
  } cases[] = {
      {"left and joined again", [](Decryptor& d) { d.remove_peer(7); }, 7},
      {"our reconnect", [](Decryptor& d) { d.clear_peers(); }, 7},
      {"left and joined as another id", [](Decryptor& d) { d.remove_peer(7); }, 8},
  };
  for (const auto& c : cases) {
    Decryptor d(master);
    ASSERT_TRUE(open(d, Kind::UserData, 7, joined).ok()) << c.what;
    for (const auto& m : said) ASSERT_TRUE(open(d, Kind::Message, 7, m).ok()) << c.what;
    ASSERT_TRUE(open(d, Kind::Datagram, 7, voice).ok()) << c.what;

    c.forget(d);
    EXPECT_EQ(d.peer_status(7), PeerStatus::Unknown) << c.what;
    // The record as it stands is announced again and opens; what the key said before stays said.
    EXPECT_EQ(open(d, Kind::UserData, c.back_as, joined).value(), kUserData) << c.what;
    EXPECT_EQ(d.peer_status(c.back_as), PeerStatus::Encrypted) << c.what;
    for (const auto& m : said) EXPECT_EQ(open(d, Kind::Message, c.back_as, m).error(), CryptoError::Replayed) << c.what;
    EXPECT_EQ(open(d, Kind::Datagram, c.back_as, voice).error(), CryptoError::Replayed) << c.what;
    // ...while the announcement, delivered twice, is a duplicate.
    EXPECT_EQ(open(d, Kind::UserData, c.back_as, joined).error(), CryptoError::Replayed) << c.what;
    EXPECT_EQ(d.peer_status(c.back_as), PeerStatus::Encrypted) << c.what;
    d.remove_peer(c.back_as);
    d.remove_peer(7);
  }

  // An older user-data record than the key's newest is a step back, refused even announced anew; the
  // newest one is taken again only as the first user data of the announced id. The sender counting on is
  // heard.
  Decryptor d(master);
  ASSERT_TRUE(open(d, Kind::UserData, 7, joined).ok());
  const auto newer = seal(alice, Kind::UserData, bytes("v2")).value();
  ASSERT_TRUE(open(d, Kind::UserData, 7, newer).ok());
  d.clear_peers();
  EXPECT_EQ(open(d, Kind::UserData, 7, joined).error(), CryptoError::Replayed);
  EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(open(d, Kind::UserData, 7, newer).error(), CryptoError::Replayed);
  const auto newest = seal(alice, Kind::UserData, bytes("v3")).value();
  EXPECT_EQ(open(d, Kind::UserData, 7, newest).value(), bytes("v3"));
  EXPECT_EQ(open(d, Kind::Message, 7, seal(alice, Kind::Message, bytes("new")).value()).value(), bytes("new"));
  EXPECT_EQ(open(d, Kind::Datagram, 7, seal(alice, Kind::Datagram, kVoice).value()).value(), kVoice);

  // A sender that renewed its key is not shown under the old one again while its id stays: neither at
  // once nor after a first refusal has left it mismatched.
  auto renewed = encryptor_with_salt(*master, fixed_salt(5));
  ASSERT_TRUE(open(d, Kind::UserData, 7, seal(renewed, Kind::UserData, kUserData).value()).ok());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(open(d, Kind::UserData, 7, newest).error(), CryptoError::Replayed);
  EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(open(d, Kind::UserData, 7, seal(renewed, Kind::UserData, bytes("v4")).value()).value(), bytes("v4"));
}

// A sender that reconnects keeps its salt and comes back under a new id, often before the server has
// noticed that the old id is gone: the key goes with the id that announced it last, and its replay windows
// stay the key's.
TEST(SenderKeys, BelongToTheIdThatAnnouncedThemLast) {
  auto master = fixed_master(1);
  auto alice = encryptor_with_salt(*master, fixed_salt(3));
  Decryptor d(master);
  const auto joined = seal(alice, Kind::UserData, kUserData).value();
  ASSERT_TRUE(open(d, Kind::UserData, 7, joined).ok());
  const auto said_as_7 = seal(alice, Kind::Message, bytes("old")).value();
  const auto voice_as_7 = seal(alice, Kind::Datagram, kVoice).value();
  ASSERT_TRUE(open(d, Kind::Message, 7, said_as_7).ok());
  ASSERT_TRUE(open(d, Kind::Datagram, 7, voice_as_7).ok());

  // Back as 8 while 7 is still shown: heard at once; 7's records are refused from then on, and nothing
  // the key said as 7 is new as 8.
  EXPECT_EQ(open(d, Kind::UserData, 8, seal(alice, Kind::UserData, bytes("v2")).value()).value(), bytes("v2"));
  EXPECT_EQ(d.peer_status(8), PeerStatus::Encrypted);
  EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
  const auto said = seal(alice, Kind::Message, bytes("m")).value();
  const auto voice = seal(alice, Kind::Datagram, kVoice).value();
  EXPECT_EQ(open(d, Kind::Message, 7, said).error(), CryptoError::MissingPeerKey);
  EXPECT_EQ(open(d, Kind::Datagram, 7, voice).error(), CryptoError::MissingPeerKey);
  EXPECT_EQ(open(d, Kind::Message, 8, said).value(), bytes("m"));
  EXPECT_EQ(open(d, Kind::Datagram, 8, voice).value(), kVoice);
  EXPECT_EQ(open(d, Kind::Message, 8, said_as_7).error(), CryptoError::Replayed);
  EXPECT_EQ(open(d, Kind::Datagram, 8, voice_as_7).error(), CryptoError::Replayed);
  // 7's own record again is no announcement: it does not take the key back.
  EXPECT_EQ(open(d, Kind::UserData, 7, joined).error(), CryptoError::Replayed);
  EXPECT_EQ(d.peer_status(8), PeerStatus::Encrypted);

  // A password change and back opens the stored records again: the key stays with 8.
  std::vector<std::uint32_t> reopened;
  auto note = [&](std::uint32_t peer, std::span<const std::uint8_t>) { reopened.push_back(peer); };
  d.set_master_key(fixed_master(2), note);
  d.set_master_key(master, note);
  EXPECT_EQ(reopened, std::vector<std::uint32_t>{8});
  EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(d.peer_status(8), PeerStatus::Encrypted);
  EXPECT_EQ(open(d, Kind::Message, 8, said).error(), CryptoError::Replayed);

  // 8 leaving hands nothing back to 7; a newer record announced under 7 does.
  d.remove_peer(8);
  EXPECT_EQ(d.peer_status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(open(d, Kind::Message, 7, seal(alice, Kind::Message, bytes("n")).value()).error(),
            CryptoError::MissingPeerKey);
  EXPECT_EQ(open(d, Kind::UserData, 7, seal(alice, Kind::UserData, bytes("v3")).value()).value(), bytes("v3"));
  EXPECT_EQ(open(d, Kind::Message, 7, seal(alice, Kind::Message, bytes("o")).value()).value(), bytes("o"));
  EXPECT_EQ(open(d, Kind::Message, 7, said).error(), CryptoError::Replayed);
}

// Past the limit with every key held by a present peer, nothing is forgotten; once some are let go, only
// those no present peer holds again are, the one let go first going first.
TEST(SenderKeys, OnlyKeysNoPresentPeerHoldsAreForgotten) {
  auto master = fixed_master(1);
  Decryptor d(master);
  auto sender = [&](std::uint32_t i) {
    Salt salt{};
    for (std::size_t b = 0; b < 4; ++b) salt[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return encryptor_with_salt(*master, salt);
  };
  constexpr std::uint32_t kPeers = kSenderHistoryLimit + 3;
  std::vector<Encryptor> senders;
  std::vector<Bytes> joins, first_words;
  for (std::uint32_t i = 0; i < kPeers; ++i) {
    senders.push_back(sender(i));
    joins.push_back(seal(senders[i], Kind::UserData, kUserData).value());
    ASSERT_TRUE(open(d, Kind::UserData, i + 1, joins[i]).ok());
    first_words.push_back(seal(senders[i], Kind::Message, bytes("w")).value());
    ASSERT_TRUE(open(d, Kind::Message, i + 1, first_words[i]).ok());
  }
  EXPECT_EQ(d.sender_histories(), kPeers);

  // Peers 1 to 8 leave; the key of peer 3 comes back under id 5000 and is held again.
  for (std::uint32_t id = 1; id <= 8; ++id) d.remove_peer(id);
  ASSERT_TRUE(open(d, Kind::UserData, 5000, joins[2]).ok());
  // Two new keys: the idle ones go, the one let go first first, until the room is back at the limit.
  for (std::uint32_t i = kPeers; i < kPeers + 2; ++i) {
    auto e = sender(i);
    ASSERT_TRUE(open(d, Kind::UserData, i + 1, seal(e, Kind::UserData, kUserData).value()).ok());
  }
  EXPECT_EQ(d.sender_histories(), kSenderHistoryLimit);
  struct Case {
    std::uint32_t key;  // index of the sender
    std::uint32_t id;   // the id it is shown under now
    bool forgotten;
  } cases[] = {// Those remembered first: a forgotten key shown again is a new one, which may push out others.
               {2, 5000, false}, {6, 7, false}, {7, 8, false}, {8, 9, false},
               {0, 1, true},     {1, 2, true},  {3, 4, true},  {5, 6, true}};
  for (const auto& c : cases) {
    if (c.id <= 8) {
      ASSERT_TRUE(open(d, Kind::UserData, c.id, joins[c.key]).ok()) << c.key;
    }
    auto again = open(d, Kind::Message, c.id, first_words[c.key]);
    EXPECT_EQ(again.ok(), c.forgotten) << c.key;
  }
}

TEST(SenderKeys, RememberedUpToTheLimitBeyondThePresentHolders) {
  auto master = fixed_master(1);
  Decryptor d(master);
  auto held = encryptor_with_salt(*master, fixed_salt(1));
  ASSERT_TRUE(open(d, Kind::UserData, 1, seal(held, Kind::UserData, kUserData).value()).ok());
  const auto held_said = seal(held, Kind::Message, bytes("m")).value();
  ASSERT_TRUE(open(d, Kind::Message, 1, held_said).ok());

  // Peer 2 goes through more salts than the room remembers, each sealing one message.
  std::vector<Bytes> joins, messages;
  for (std::size_t i = 0; i <= kSenderHistoryLimit; ++i) {
    Salt salt{};
    salt[0] = static_cast<std::uint8_t>(i);
    salt[1] = static_cast<std::uint8_t>(i >> 8);
    salt[2] = 0xEE;
    auto e = encryptor_with_salt(*master, salt);
    joins.push_back(seal(e, Kind::UserData, kUserData).value());
    messages.push_back(seal(e, Kind::Message, bytes("x")).value());
    ASSERT_TRUE(open(d, Kind::UserData, 2, joins.back()).ok());
    ASSERT_TRUE(open(d, Kind::Message, 2, messages.back()).ok());
  }
  EXPECT_EQ(d.sender_histories(), kSenderHistoryLimit);

  // The key a present peer holds is never forgotten; of the rest, those unused longest went first: two
  // of them, for the two keys held.
  d.clear_peers();
  ASSERT_TRUE(open(d, Kind::UserData, 1, seal(held, Kind::UserData, kUserData).value()).ok());
  EXPECT_EQ(open(d, Kind::Message, 1, held_said).error(), CryptoError::Replayed);
  ASSERT_TRUE(open(d, Kind::UserData, 2, joins[2]).ok());
  EXPECT_EQ(open(d, Kind::Message, 2, messages[2]).error(), CryptoError::Replayed);
  ASSERT_TRUE(open(d, Kind::UserData, 3, joins[1]).ok());
  EXPECT_EQ(open(d, Kind::Message, 3, messages[1]).value(), bytes("x"));
}
