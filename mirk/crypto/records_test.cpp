// Sealing and opening of messages, user data and datagram bodies: framing, counters, errors.
#include <gtest/gtest.h>

#include "mirk/crypto/crypto_test_support.hpp"

using namespace mirk::crypto;
using namespace mirk::crypto::test;

namespace {

// A voice datagram after its prefix: tag 1, peer id 7, no positions, then a voice-frame map.
Bytes voice_datagram(std::size_t payload_len = 3) {
  // After the three header bytes comes a map of three entries whose last value is a bin8 of
  // payload_len bytes counting 0, 1, 2…; the length is narrowed to one byte, so it only fits up to
  // 255.
  Bytes d = {0x01, 0x07, 0x90, 0x83, 0x01, 0x05, 0x02, 0xCD, 0x07, 0x08, 0x04, 0xC4,
             static_cast<std::uint8_t>(payload_len)};
  for (std::size_t i = 0; i < payload_len; ++i) d.push_back(static_cast<std::uint8_t>(i));
  return d;
}

struct Pair {
  Encryptor sender;
  Decryptor receiver;
  Bytes user_data_record;
};

// A sender and a receiver that has opened the sender's user data, so the sender's key is known.
Pair keyed_pair() {
  // The receiver opens the user-data record as peer 5, which gives it the sender's salt for that
  // peer. Every later open in these tests therefore passes peer 5.
  auto master = fixed_master(1);
  Pair p{encryptor_with_salt(*master, fixed_salt(9)), Decryptor(master), {}};
  p.user_data_record = seal(p.sender, Kind::UserData, bytes("\x81\xA1n\xA1x")).value();
  EXPECT_TRUE(open(p.receiver, Kind::UserData, 5, p.user_data_record).ok());
  return p;
}

}  // namespace

// An empty message record is 28 bytes: 8 magic, array-of-2 byte 0x92, counter 0x01, bin header C4
// 10, then a 16-byte tag that is the whole bin. Counting adds payload plus 16 to bytes.
TEST(SealedRecords, MessageLayoutAndCounterEncodings) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(2));
  auto empty = seal(e, Kind::Message, {}).value();
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_TRUE(std::equal(kRecordMagic.begin(), kRecordMagic.end(), empty.begin()));
  EXPECT_EQ(Bytes(empty.begin() + 8, empty.begin() + 12), (Bytes{0x92, 0x01, 0xC4, 0x10}));
  EXPECT_EQ(e.packets, 1u);
  EXPECT_EQ(e.bytes, 16u);

  struct Case {
    std::uint32_t counter;
    Bytes encoded;
  } cases[] = {{127, {0x7F}}, {128, {0xCC, 0x80}}, {256, {0xCD, 0x01, 0x00}},
               {65536, {0xCE, 0x00, 0x01, 0x00, 0x00}}};
  for (const auto& c : cases) {
    // The counter is set one below the case value because sealing advances it before writing; the
    // record then carries exactly c.counter.
    e.counters[static_cast<std::size_t>(PayloadKind::Message)] = c.counter - 1;
    auto r = seal(e, Kind::Message, bytes("hi")).value();
    EXPECT_EQ(Bytes(r.begin() + 9, r.begin() + 9 + static_cast<long>(c.encoded.size())), c.encoded) << c.counter;
    // Magic, array byte, counter encoding, C4 02, the two bytes of "hi" and the 16-byte tag.
    EXPECT_EQ(r.size(), 8 + 1 + c.encoded.size() + 2 + 2 + 16);
  }
}

// The bin holds ciphertext plus the 16-byte tag. 239+16=255 still fits C4 FF, but 240+16=256 needs
// C5 01 00, one byte more, hence 240+29. 70000+16 exceeds 65535 and needs the five-byte C6 form.
TEST(SealedRecords, BinFormFollowsSealedLength) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(2));
  // Message records: magic, 0x92, counter 1 byte, then the bin header.
  auto r239 = seal(e, Kind::Message, Bytes(239, 0xAB)).value();
  EXPECT_EQ(Bytes(r239.begin() + 10, r239.begin() + 12), (Bytes{0xC4, 0xFF}));
  EXPECT_EQ(r239.size(), 239u + 28);
  auto r240 = seal(e, Kind::Message, Bytes(240, 0xAB)).value();
  EXPECT_EQ(Bytes(r240.begin() + 10, r240.begin() + 13), (Bytes{0xC5, 0x01, 0x00}));
  EXPECT_EQ(r240.size(), 240u + 29);
  auto big = seal(e, Kind::Message, Bytes(70000, 1)).value();
  EXPECT_EQ(big[10], 0xC6);
  EXPECT_EQ(big.size(), 70000u + 8 + 1 + 1 + 5 + 16);
  // User data: magic, 0x93, C4 20, salt, counter, bin.
  auto ud = seal(e, Kind::UserData, Bytes(240, 0)).value();
  EXPECT_EQ(Bytes(ud.begin() + 8, ud.begin() + 11), (Bytes{0x93, 0xC4, 0x20}));
  EXPECT_EQ(Bytes(ud.begin() + 11, ud.begin() + 43), Bytes(e.salt.begin(), e.salt.end()));
  EXPECT_EQ(Bytes(ud.begin() + 43, ud.begin() + 47), (Bytes{0x01, 0xC5, 0x01, 0x00}));
}

// A sealed datagram keeps the tag, peer id and positions in the clear and replaces the body with a
// fixed header: a one-entry map under key 6 holding an array of three that begins with a uint32
// marker.
TEST(SealedRecords, RoundTripEveryKind) {
  auto p = keyed_pair();
  auto msg = seal(p.sender, Kind::Message, bytes("hello")).value();
  EXPECT_EQ(open(p.receiver, Kind::Message, 5, msg).value(), bytes("hello"));
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{160}}) {
    const auto plain = voice_datagram(len);
    auto sealed = seal(p.sender, Kind::Datagram, plain).value();
    EXPECT_LE(sealed.size(), plain.size() + kDatagramOverhead);
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 3), Bytes(plain.begin(), plain.begin() + 3));
    EXPECT_EQ(Bytes(sealed.begin() + 3, sealed.begin() + 11), (Bytes{0x81, 0x06, 0x93, 0xCE, 0x4A, 0x4F, 0x52, 0x56}));
    EXPECT_EQ(open(p.receiver, Kind::Datagram, 5, sealed).value(), plain);
  }
  // An empty voice body is sealed too: a bin of exactly 16 bytes.
  Bytes bare = {0x01, 0x07, 0x90};
  auto sealed = seal(p.sender, Kind::Datagram, bare).value();
  EXPECT_EQ(Bytes(sealed.end() - 18, sealed.end() - 16), (Bytes{0xC4, 0x10}));
  EXPECT_EQ(open(p.receiver, Kind::Datagram, 5, sealed).value(), bare);
}

// Each variant breaks the framing and must be refused as InvalidFormat: trailing byte, bin shorter
// than a tag, bin longer than the data, array of three, cut-off counter, negative counter.
TEST(SealedRecords, MalformedMessageRecordsAreInvalidFormat) {
  auto p = keyed_pair();
  auto good = seal(p.sender, Kind::Message, bytes("hello")).value();
  Bytes magic_only(kRecordMagic.begin(), kRecordMagic.end());
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes short_bin = good;  // bin of 15 bytes
  short_bin[11] = 15;
  short_bin.resize(12 + 15);
  Bytes long_bin = good;
  long_bin[11] = static_cast<std::uint8_t>(long_bin[11] + 1);
  Bytes three = good;
  three[8] = 0x93;
  Bytes cut_counter(good.begin(), good.begin() + 9);
  Bytes negative_counter = good;
  negative_counter[9] = 0xFF;  // negative fixint
  for (const Bytes* bad : {&magic_only, &trailing, &short_bin, &long_bin, &three, &cut_counter, &negative_counter}) {
    auto r = open(p.receiver, Kind::Message, 5, *bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CryptoError::InvalidFormat);
  }
  // A record that merely does not start with the magic is a plain message (refused from a keyed peer).
  auto plain = open(p.receiver, Kind::Message, 5, bytes("JORV"));
  EXPECT_EQ(plain.error(), CryptoError::MissingPeerKey);
}

// The tag is made over the header bytes as received, so a non-shortest counter still
// authenticates.
TEST(SealedRecords, CounterInLongerIntegerFormsIsAccepted) {
  // A counter written as uint32 instead of the shortest form still opens when the tag was made over it.
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(9));
  Decryptor d(master);
  auto ud = seal(e, Kind::UserData, bytes("u")).value();
  ASSERT_TRUE(open(d, Kind::UserData, 5, ud).ok());
  // Build the message by hand with counter CE 00 00 00 02.
  Bytes rec(kRecordMagic.begin(), kRecordMagic.end());
  rec.insert(rec.end(), {0x92, 0xCE, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x12, 'o', 'k'});
  rec.resize(rec.size() + 16);
  // Authenticated header: 8 magic + 1 array byte + 5 counter bytes + 2 bin header = 16. Bin length
  // 0x12 is 2 ciphertext bytes plus the 16-byte tag.
  const std::size_t aad = 8 + 1 + 5 + 2;
  auto nonce = make_nonce(2, PayloadKind::Message);
  auto key = derive_sender_key(*master, e.salt);
  // The nonce comes from counter 2 and the kind, matching what the receiver derives from the
  // CE-encoded counter.
  ASSERT_TRUE(key->seal(nonce, {rec.data(), aad}, {rec.data() + aad, 2},
                        std::span<std::uint8_t, kTagLen>(rec.data() + aad + 2, kTagLen)));
  EXPECT_EQ(open(d, Kind::Message, 5, rec).value(), bytes("ok"));
}

TEST(SealedRecords, AnyChangedAuthenticatedByteFailsAuthentication) {
  auto p = keyed_pair();
  auto msg = seal(p.sender, Kind::Message, bytes("hello")).value();
  // counter (index 9), ciphertext, tag: flip the low bit so the framing stays valid.
  for (std::size_t i = 9; i < msg.size(); ++i) {
    if (i == 10 || i == 11) continue;  // bin header
    Bytes bad = msg;
    bad[i] ^= 0x01;
    auto r = open(p.receiver, Kind::Message, 5, bad);
    ASSERT_FALSE(r.ok()) << i;
    EXPECT_EQ(r.error(), CryptoError::AuthenticationFailed) << i;
  }
  // The datagram header (tag byte excluded, it selects the layout) is authenticated too.
  auto dg = seal(p.sender, Kind::Datagram, voice_datagram()).value();
  Bytes bad = dg;
  bad[1] ^= 0x01;  // peer id 7 -> 6
  EXPECT_EQ(open(p.receiver, Kind::Datagram, 5, bad).error(), CryptoError::AuthenticationFailed);
  bad = dg;
  bad.back() ^= 0x80;
  EXPECT_EQ(open(p.receiver, Kind::Datagram, 5, bad).error(), CryptoError::AuthenticationFailed);
  // A failed opening does not move the window: the genuine record still opens afterwards.
  EXPECT_TRUE(open(p.receiver, Kind::Datagram, 5, dg).ok());
  EXPECT_EQ(open(p.receiver, Kind::Datagram, 5, dg).error(), CryptoError::Replayed);
}

// Tags 0 and 2 pass through sealing and opening unchanged, even with a key. An empty datagram, tag
// 0x80 or tag 0xFF is refused by a keyed sender, passed through unchanged by an unkeyed one, and
// refused by any receiver.
TEST(SealedRecords, DatagramTagsAndUnkeyedPassThrough) {
  auto master = fixed_master(1);
  auto keyed = encryptor_with_salt(*master, fixed_salt(9));
  Encryptor unkeyed;
  Bytes position_update = {0x00, 0x07, 0x90};
  Bytes socket_message = {0x02, 0x05, 0x01, 0x02, 'x'};
  for (const Bytes* d : {&position_update, &socket_message}) {
    EXPECT_EQ(seal(keyed, Kind::Datagram, *d).value(), *d);
    Decryptor with_key(master);
    EXPECT_EQ(open(with_key, Kind::Datagram, 5, *d).value(), *d);
  }
  for (const Bytes& d : {Bytes{}, Bytes{0x80, 0x07, 0x90}, Bytes{0xFF}}) {
    EXPECT_EQ(seal(keyed, Kind::Datagram, d).error(), CryptoError::InvalidFormat);
    EXPECT_EQ(seal(unkeyed, Kind::Datagram, d).value(), d);
    Decryptor any;
    EXPECT_EQ(open(any, Kind::Datagram, 5, d).error(), CryptoError::InvalidFormat);
  }
  // Unknown tags are sealed too, but only with a well-formed header.
  auto unknown = seal(keyed, Kind::Datagram, Bytes{0x05, 0x07, 0x91, 0x94, 0x01, 0x02, 0x03, 0x04, 0xAA}).value();
  EXPECT_EQ(unknown[0], 0x05);
  EXPECT_EQ(seal(keyed, Kind::Datagram, Bytes{0x05, 0x07, 0x91, 0x95, 1, 2, 3, 4, 5}).error(),
            CryptoError::InvalidFormat);  // five position fields
  EXPECT_EQ(seal(keyed, Kind::Datagram, Bytes{0x05, 0xFF, 0x90}).error(), CryptoError::InvalidFormat);
  EXPECT_EQ(seal(keyed, Kind::Datagram, Bytes{0x01, 0x07}).error(), CryptoError::InvalidFormat);  // cut header
  EXPECT_EQ(seal(keyed, Kind::Datagram, Bytes{0x01, 0xC1, 0x90}).error(), CryptoError::InvalidFormat);
  EXPECT_EQ(seal(keyed, Kind::Datagram, Bytes{0x01, 0xC4, 0x05, 0x00}).error(), CryptoError::InvalidFormat);
}

// Only the exact sealed shape counts as sealed: key 6 in its one-byte form, a single map entry and
// the exact marker value. Anything else is plain: returned unchanged by an unkeyed receiver and
// refused as UnencryptedData by a keyed one.
TEST(SealedRecords, BodiesNotInTheSealedFormArePlain) {
  auto master = fixed_master(1);
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"key 7", {0x01, 0x07, 0x90, 0x81, 0x07, 0x93, 0xCE, 0x4A, 0x4F, 0x52, 0x56, 0x01, 0xC4, 0x10}},
      {"key 6 as uint8", {0x01, 0x07, 0x90, 0x81, 0xCC, 0x06, 0x93, 0xCE, 0x4A, 0x4F, 0x52, 0x56, 0x01}},
      {"two entries", {0x01, 0x07, 0x90, 0x82, 0x06, 0x93, 0xCE, 0x4A, 0x4F, 0x52, 0x56, 0x01}},
      {"other marker", {0x01, 0x07, 0x90, 0x81, 0x06, 0x93, 0xCE, 0x4A, 0x4F, 0x52, 0x57, 0x01}},
      {"no body", {0x01, 0x07, 0x90}},
      {"voice map", voice_datagram()},
  };
  for (const auto& c : cases) {
    Decryptor unkeyed;
    EXPECT_EQ(open(unkeyed, Kind::Datagram, 5, c.datagram).value(), c.datagram) << c.what;
    Decryptor keyed(master);
    EXPECT_EQ(open(keyed, Kind::Datagram, 5, c.datagram).error(), CryptoError::UnencryptedData) << c.what;
  }
  // The marker in another integer form still marks a sealed body.
  Bytes u64_marker = {0x01, 0x07, 0x90, 0x81, 0x06, 0x93, 0xCF, 0, 0, 0, 0, 0x4A, 0x4F, 0x52, 0x56, 0x01, 0xC4, 0x10};
  u64_marker.resize(u64_marker.size() + 16);
  Decryptor keyed(master);
  EXPECT_EQ(open(keyed, Kind::Datagram, 5, u64_marker).error(), CryptoError::MissingPeerKey);
}

TEST(SealedRecords, TooSmallOutputAreaFailsWithoutCounting) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(9));
  Bytes payload(100, 1);
  // A 100-byte message needs 28 extra bytes (8+1+1+2+16), so slack of 0, 10 or 27 is too small.
  // These failures must not touch the packet or byte counts.
  for (std::size_t slack : {std::size_t{0}, std::size_t{10}, std::size_t{27}}) {
    Bytes out(payload.size() + slack);
    EXPECT_EQ(encrypt_message(e, payload, out).error(), CryptoError::UnexpectedEnd) << slack;
  }
  EXPECT_EQ(e.packets, 0u);
  EXPECT_EQ(e.bytes, 0u);
  Bytes out(payload.size() + 28);
  EXPECT_TRUE(encrypt_message(e, payload, out).ok());
  EXPECT_EQ(e.packets, 1u);
}

TEST(SealedRecords, CounterNeverWrapsUnderOneKey) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(9));
  Decryptor d(master);
  ASSERT_TRUE(open(d, Kind::UserData, 5, seal(e, Kind::UserData, bytes("u")).value()).ok());
  auto& counter = e.counters[static_cast<std::size_t>(PayloadKind::Datagram)];
  // The next seal uses 0xFFFFFFFE, the last counter that yields a record, and only after it does
  // needs_renewal turn true.
  counter = 0xFFFFFFFDu;
  EXPECT_FALSE(needs_renewal(e));
  auto last = seal(e, Kind::Datagram, voice_datagram()).value();  // counter 0xFFFFFFFE
  EXPECT_TRUE(open(d, Kind::Datagram, 5, last).ok());
  EXPECT_TRUE(needs_renewal(e));
  // Every further datagram seal fails as AuthenticationFailed while the counter stays at
  // 0xFFFFFFFF, so no nonce is reused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seal(e, Kind::Datagram, voice_datagram()).error(), CryptoError::AuthenticationFailed);
    EXPECT_EQ(counter, 0xFFFFFFFFu);
  }
  // The other kinds go on.
  EXPECT_TRUE(seal(e, Kind::Message, bytes("m")).ok());
}

// Renewal is due from 1000000 packets or 2147483648 bytes, one above the values that pass. An
// unkeyed encryptor never needs renewal, whatever its counts.
TEST(SendingState, RenewalThresholds) {
  auto master = fixed_master(1);
  auto e = encryptor_with_salt(*master, fixed_salt(9));
  EXPECT_EQ(e.counters, (std::array<std::uint32_t, 3>{0, 0, 0}));
  e.packets = 999999;
  EXPECT_FALSE(needs_renewal(e));
  e.packets = 1000000;
  EXPECT_TRUE(needs_renewal(e));
  e.packets = 0;
  e.bytes = 2147483647;
  EXPECT_FALSE(needs_renewal(e));
  e.bytes = 2147483648;
  EXPECT_TRUE(needs_renewal(e));
  Encryptor unkeyed;
  unkeyed.packets = 5000000;
  unkeyed.bytes = 1ull << 40;
  EXPECT_FALSE(needs_renewal(unkeyed));
  // Sealing adds one packet and payload + 16 bytes per record, whatever the kind.
  auto f = encryptor_with_salt(*master, fixed_salt(9));
  ASSERT_TRUE(seal(f, Kind::Message, Bytes(10, 0)).ok());
  ASSERT_TRUE(seal(f, Kind::UserData, Bytes(20, 0)).ok());
  ASSERT_TRUE(seal(f, Kind::Datagram, voice_datagram(5)).ok());
  EXPECT_EQ(f.packets, 3u);
  // 10+16, 20+16, and the datagram body, which excludes its three clear header bytes, plus 16.
  EXPECT_EQ(f.bytes, 26u + 36u + (voice_datagram(5).size() - 3 + 16));
  EXPECT_EQ(f.counters, (std::array<std::uint32_t, 3>{1, 1, 1}));
}

// The same password gives equal master keys. A null key equals only another null.
TEST(KeyDerivation, SaltsAndPasswords) {
  auto a = derive_master_key(bytes("hunter2"));
  auto b = derive_master_key(bytes("hunter2"));
  auto empty = derive_master_key({});
  EXPECT_TRUE(same_master_key(a, b));
  EXPECT_FALSE(same_master_key(a, empty));
  EXPECT_FALSE(same_master_key(a, nullptr));
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
  // A receiver that knows the sender's salt derives the sender's key; another salt gives another key.
  auto sender = encryptor_with_salt(*a, fixed_salt(1));
  auto other = encryptor_with_salt(*a, fixed_salt(2));
  auto rec = seal(sender, Kind::UserData, bytes("x")).value();
  auto rec_other = seal(other, Kind::UserData, bytes("x")).value();
  Decryptor d(b);
  EXPECT_EQ(open(d, Kind::UserData, 1, rec).value(), bytes("x"));
  EXPECT_EQ(open(d, Kind::UserData, 2, rec_other).value(), bytes("x"));
  auto m1 = seal(sender, Kind::Message, bytes("m")).value();
  // The receiver holds the salt-2 key for peer 2, so a record from the salt-1 sender opened as
  // peer 2 fails authentication.
  EXPECT_EQ(open(d, Kind::Message, 2, m1).error(), CryptoError::AuthenticationFailed);
  // Fresh random salts differ.
  auto r1 = new_encryptor(*a).value();
  auto r2 = new_encryptor(*a).value();
  EXPECT_NE(r1.salt, r2.salt);
}

TEST(KeyDerivation, RandomFailureIsReported) {
  // The failing source is cleared right after the call, so later tests get the normal random
  // source again. A null master key yields an unkeyed encryptor without needing randomness.
  test_hooks::set_random_source([](std::span<std::uint8_t>) { return false; });
  auto r = encryptor_from_master_key(fixed_master(1));
  test_hooks::set_random_source(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CryptoError::RandomFailed);
  EXPECT_EQ(display(r.error()), "failed to get randomized value");
  EXPECT_FALSE(encryptor_from_master_key(nullptr).value().keyed);
}
