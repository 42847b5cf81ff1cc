/*
 * Checks the token pieces end to end: Ed25519 known-answer vectors, the access key checksum and
 * its refusals, the exact signed token text, claim and header reading with their error messages,
 * duration texts, and decode_token under each validation form. Helpers convert hex, read keys and
 * Base64url-encode. The decode tests share a Fixture holding one signing key, a map with that key,
 * a map with a different key under the same id, and a map with that id but no key. They decode
 * against a clock fixed at 1000 seconds.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/base64.hpp"
#include "brenn/common/token/access_key.hpp"
#include "brenn/common/token/claims.hpp"
#include "brenn/common/token/decode.hpp"
#include "brenn/common/token/signing.hpp"

using namespace brenn::common;
using namespace brenn::common::token;

namespace {

constexpr const char* kKey = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c";

// Reads two hex digits at a time. A trailing odd digit is ignored, and an empty string gives no
// bytes, which the empty-message vector relies on.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first, to compare with the vectors as written.
std::string to_hex(std::span<const std::uint8_t> b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Collapses a read to "ok" or the error text, so refusals compare as strings.
std::string key_error(std::string_view text) {
  auto r = signing_key_from_access_key(text);
  return r.ok() ? "ok" : r.error().display();
}

// Only for texts known to read and to hold a key pair.
KeyPair pair_of(const char* key) { return *signing_key_from_access_key(key).value().key_pair; }

std::string b64url(std::string_view s) { return base::base64::encode(s, base::base64::Alphabet::UrlSafeNoPad); }

}  // namespace

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // For each vector the seed must yield the listed public key and signature, and the signature
  // must verify. Both a one-bit change and a 63-byte truncation must fail.
  for (const auto& c : cases) {
    const auto seed = hex(c.secret);
    auto pair = KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(pair);
    EXPECT_EQ(to_hex(pair->public_key()), c.public_key);
    const auto msg = hex(c.message);
    const auto sig = pair->sign(msg);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(pair->verify(msg, sig));
    auto bad = sig;
    // Flips the low bit of byte 10, inside the first half of the signature.
    bad[10] ^= 1;
    EXPECT_FALSE(pair->verify(msg, bad));
    EXPECT_FALSE(pair->verify(msg, std::span<const std::uint8_t>(sig.data(), 63)));
  }
}

TEST(AccessKey, Crc8) {
  const std::string check = "123456789";
  // "123456789" is the customary check input for CRC variants. 0xF7 is this variant's result for
  // it, and the empty input gives 0xFF.
  EXPECT_EQ(crc8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xF7);
  EXPECT_EQ(crc8({}), 0xFF);
}

TEST(AccessKey, KnownKey) {
  auto key = signing_key_from_access_key(kKey);
  ASSERT_TRUE(key.ok());
  // Pins the key id and public key text derived from a fixed access key, so any change in
  // derivation shows here.
  EXPECT_EQ(key->key_id, "AeOybGAz08Hw");
  ASSERT_TRUE(key->key_pair);
  EXPECT_EQ(public_key_text(*key->key_pair), "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA");
}

TEST(AccessKey, GeneratedKeysReadBack) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = generate_access_key();
    // The public key text is 43 characters: 32 bytes in Base64url without padding.
    ASSERT_EQ(text.size(), 44u);
    auto key = signing_key_from_access_key(text);
    ASSERT_TRUE(key.ok()) << text;
    EXPECT_EQ(key->key_id.size(), 12u);
    EXPECT_EQ(key->key_id[0], 'A');
    EXPECT_EQ(public_key_text(*key->key_pair).size(), 43u);
    seen.insert(text);
  }
  // 100 distinct texts show that generation does not repeat.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AccessKey, Refusals) {
  const std::string malformed = "token is not formatted correctly";
  // Every one-symbol substitution is caught by the version byte or the checksum.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string key = kKey;
  int substitutions = 0;
  // Replaces each of the 44 positions with each of the 63 other alphabet symbols, 2772 texts in
  // all, and expects every one to be refused as malformed.
  for (std::size_t i = 0; i < key.size(); ++i) {
    for (char c : alphabet) {
      if (c == key[i]) continue;
      std::string changed = key;
      changed[i] = c;
      ASSERT_EQ(key_error(changed), malformed) << changed;
      ++substitutions;
    }
  }
  EXPECT_EQ(substitutions, 44 * 63);

  EXPECT_EQ(key_error(""), malformed);
  // 48 symbols are valid Base64 of the wrong size, so the refusal is malformed rather than a
  // Base64 error.
  EXPECT_EQ(key_error(std::string(48, 'A')), malformed);
  // Offsets count from the start of the text. The newline (10) sits at 44, just past the key, and
  // '-' (45) is outside the standard alphabet.
  EXPECT_EQ(key_error(key + "\n"), "token contains invalid base64 encoding (Invalid symbol 10, offset 44.)");
  EXPECT_EQ(key_error("AQE-" + key.substr(4)), "token contains invalid base64 encoding (Invalid symbol 45, offset 3.)");
  EXPECT_EQ(key_error("-" + key.substr(1)), "token contains invalid base64 encoding (Invalid symbol 45, offset 0.)");
  // Correct checksum, wrong version.
  auto bytes = base::base64::decode(key, base::base64::Alphabet::Standard).value();
  // Re-encoding keeps the text valid Base64, so the refusal comes from the decoded bytes.
  bytes[0] = 2;
  EXPECT_EQ(key_error(base::base64::encode(bytes, base::base64::Alphabet::Standard)), malformed);
}

TEST(Signing, TokenShape) {
  const KeyPair pair = pair_of(kKey);
  const std::string token = sign_token(std::string("AeOybGAz08Hw"), pair, R"({"uid":"u","rid":"r"})");
  // Cross-checked with an independent Ed25519 implementation.
  EXPECT_EQ(token,
            "eyJhbGciOiJFZERTQSIsImtpZCI6IkFlT3liR0F6MDhIdyJ9.eyJ1aWQiOiJ1IiwicmlkIjoiciJ9."
            "q3A9HcbFyS2zINOXvww2RQMwxXg3jb-48CzaDHtzHmyXxiUMl4RPr0OFr88QRqwmPvCf7_0Xtw0jlEAr-LTQCw");
  // An empty payload encodes to nothing, which leaves two dots in a row.
  const std::string empty = sign_token(std::string("AeOybGAz08Hw"), pair, "");
  const auto dots = empty.find("..");
  // The 36-byte header JSON encodes to 48 characters, and the 64-byte signature to 86.
  ASSERT_EQ(dots, 48u);
  EXPECT_EQ(empty.size() - dots - 2, 86u);
  const std::string sig_b64 = empty.substr(dots + 2);
  auto sig = base::base64::decode(sig_b64, base::base64::Alphabet::UrlSafeNoPad).value();
  // The signing input is the header text and its dot: exactly the text before the signature part.
  const std::string input = empty.substr(0, dots + 1);
  EXPECT_TRUE(pair.verify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), sig));

  const std::string unsigned_token = sign_token(std::nullopt, std::nullopt, "x");
  EXPECT_EQ(unsigned_token, b64url(R"({"alg":"none"})") + "." + b64url("x") + ".");
  // The 14-byte header {"alg":"none"} encodes to 19 characters.
  EXPECT_EQ(b64url(R"({"alg":"none"})").size(), 19u);
  // The quote and the control character are escaped, while '/' and the non-ASCII character are
  // written as given.
  EXPECT_EQ(header_json(Header{Algorithm::None, std::string("k\"\x01/é")}), "{\"alg\":\"none\",\"kid\":\"k\\\"\\u0001/é\"}");
}

TEST(Claims, Reading) {
  struct Case {
    const char* json;
    const char* result;  // "ok" or the error text
  } cases[] = {
      {R"({"uid":"u","rid":"r"})", "ok"},
      {R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null])", "ok"},
      {R"({"rid":"r"})", "missing field `uid` at line 1 column 11"},
      {R"({"uid":"u","x":{"a":[1,2,{}]}})", "missing field `rid` at line 1 column 30"},
      {R"({"uid":"u","rid":"r","cid":"a","cid":"b"})", "duplicate field `cid` at line 1 column 36"},
      {R"({"uid":5,"rid":"r"})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"uid":"u","rid":5})", "data did not match any variant of untagged enum OneOrMany at line 1 column 19"},
      {R"({"uid":"u","rid":5,"cid":"c"})", "data did not match any variant of untagged enum OneOrMany at line 1 column 18"},
      {R"({"uid":"u","rid":"r","aud":"SFU"})", "data did not match any variant of untagged enum OneOrMany at line 1 column 33"},
      {R"({"uid":"u","rid":"r","aud":1})", "data did not match any variant of untagged enum OneOrMany at line 1 column 29"},
      {R"({"uid":"u","rid":"r","exp":1.5})", "invalid type: floating point `1.5`, expected a unix timestamp in seconds at line 1 column 30"},
      {R"({"uid":"u","rid":"r","exp":"1"})", "invalid type: string \"1\", expected a unix timestamp in seconds at line 1 column 30"},
      {R"({"uid":"u","rid":"r","exp":8210266876800})", "value is not a legal timestamp: 8210266876800 at line 1 column 40"},
      {R"({"uid":"u","rid":"r","exp":-8334601228801})", "value is not a legal timestamp: -8334601228801 at line 1 column 41"},
      {R"({"uid":"u","rid":"r","exp":18446744073709551615})", "value is not a legal timestamp: 18446744073709551615 at line 1 column 47"},
      {R"({"uid":"u","rid":"r","exp":8210266876799,"nbf":-8334601228800})", "ok"},
      {R"({"uid":"u","rid":"r","pid":4294967295})", "ok"},
      {R"({"uid":"u","rid":"r","pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"uid":"u","rid":"r","pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"uid":"u","rid":"r","tgs":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 30"},
      {R"({"uid":"u","rid":"r","tgs":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"(["u",null,"r"])", "invalid length 3, expected struct Claims with 13 elements at line 1 column 14"},
      {R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null,1])", "trailing characters at line 1 column 65"},
      {R"("claims")", "invalid type: string \"claims\", expected struct Claims at line 1 column 8"},
      {"{\"uid\":\"u\",\"rid\":\"r\"} \n\t ", "ok"},
      {R"({"uid":"u","rid":"r"} x)", "trailing characters at line 1 column 23"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Each column points at the last character read when the error was found, and an empty text
  // reports column 0. The cases cover the object form and the 13-element array form, the legal
  // timestamp bounds kMinUnixSeconds and kMaxUnixSeconds and one past each, the u32 bounds of pid,
  // and trailing white space, which is accepted.
  for (const auto& c : cases) {
    auto r = read_token_claims(c.json);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().display(), c.result) << c.json;
  }
}

TEST(Claims, Values) {
  // A null cid reads as absent, an empty sub list as many of none, and a negative exp as a legal
  // instant. The unknown nested field is skipped.
  auto c = read_token_claims(R"({"uid":"u","cid":null,"rid":["a","b"],"sub":[],"aud":["gateway","sfu"],
    "exp":-5,"tgs":["x"],"pid":7,"unknown":{"deep":[1,[2]]},"adr":"h:1"})").value();
  EXPECT_EQ(c.uid, "u");
  EXPECT_FALSE(c.cid);
  EXPECT_EQ(c.rid, OneOrMany<std::string>::many({"a", "b"}));
  EXPECT_EQ(c.sub, OneOrMany<Subject>::many({}));
  EXPECT_EQ(c.aud, OneOrMany<Audience>::many({Audience::Gateway, Audience::Sfu}));
  EXPECT_EQ(c.exp, Instant::from_unix_seconds(-5));
  EXPECT_EQ(c.pid, 7u);
  // A single string stays one rather than becoming a list of one. The subject also reads from the
  // object form {"connect":null}.
  auto one = read_token_claims(R"({"uid":"u","rid":"r","aud":"sfu","sub":{"connect":null}})").value();
  EXPECT_EQ(one.aud, OneOrMany<Audience>::one(Audience::Sfu));
  EXPECT_EQ(one.sub, OneOrMany<Subject>::one(Subject::Connect));
  EXPECT_EQ(read_token_claims(R"({"uid":"u","rid":"r","aud":[]})").value().aud, OneOrMany<Audience>::many({}));
}

TEST(Header, Reading) {
  struct Case {
    const char* json;
    const char* result;
  } cases[] = {
      {R"({"alg":"EdDSA","kid":"k"})", "EdDSA/k"},
      {R"({"alg":"none","kid":null,"typ":"JWT"})", "none/-"},
      {R"(["EdDSA","k"])", "EdDSA/k"},
      {R"({"alg":{"EdDSA":null}})", "EdDSA/-"},
      {R"({"alg":"HS256"})", "unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 14"},
      {R"({"kid":"k"})", "missing field `alg` at line 1 column 11"},
      {R"(["none"])", "invalid length 1, expected struct Header with 2 elements at line 1 column 8"},
      {R"(["none",null,1])", "trailing characters at line 1 column 14"},
  };
  // The header reads from either form. An extra field such as typ is skipped, and alg may also
  // take the object form {"EdDSA":null}.
  for (const auto& c : cases) {
    auto r = read_token_header(c.json);
    const std::string got = r.ok() ? std::string(algorithm_name(r->alg)) + "/" + r->kid.value_or("-") : r.error().display();
    EXPECT_EQ(got, c.result) << c.json;
  }
}

TEST(Duration, Texts) {
  struct Case {
    SignedDuration d;
    const char* text;
  } cases[] = {
      {{90, 0}, "PT90S"},        {{0, 500000000}, "PT0.5S"},     {{3600, 0}, "PT3600S"},
      {{0, 1000}, "PT0.000001S"}, {{-3, 750000000}, "-PT2.25S"},  {{0, 0}, "P0D"},
      {{59, 999999999}, "PT59.999999999S"}, {{10, 100000000}, "PT10.1S"}, {{-60, 0}, "-PT60S"},
      {{std::numeric_limits<std::int64_t>::min(), 0}, "-PT9223372036854775808S"},
  };
  // Negative durations print as a minus sign before the magnitude. The last case is the lowest
  // seconds value, which has no positive counterpart in int64.
  for (const auto& c : cases) EXPECT_EQ(c.d.display(), c.text);
  // 1 s minus 3.25 s is -2.25 s, held as -3 s plus 750,000,000 ns.
  EXPECT_EQ(difference(Instant{1, 0}, Instant{3, 250000000}), (SignedDuration{-3, 750000000}));
  EXPECT_EQ(TokenError::not_yet_valid({1, 500000000}).display(), "token is not yet valid; PT1.5S too early");
  EXPECT_EQ(TokenError::expired({3600, 0}).display(), "token has expired; PT3600S too late");
  EXPECT_EQ(TokenError::invalid_base64({base::base64::DecodeError::Kind::InvalidSymbol, 2, 45, 0, 0}).display(),
            "token contains invalid base64 encoding (Invalid symbol 45, offset 2.)");
}

namespace {

struct Fixture {
  KeyPair pair = pair_of(kKey);
  // A second key pair whose own id is never used. It goes into wrong_keys under the first key's
  // id.
  KeyPair other = pair_of("AbTve9p4nEgH09pMX98TTXPS1ueGjLdQhcXifQr2vKzS");
  TokenKeyMap keys{{"AeOybGAz08Hw", pair}};
  TokenKeyMap wrong_keys{{"AeOybGAz08Hw", other}};
  // An id present with no key pair, which decoding treats like an absent id.
  TokenKeyMap empty_entry{{"AeOybGAz08Hw", std::nullopt}};

  std::string sign(std::string_view payload) const { return sign_token(std::string("AeOybGAz08Hw"), pair, payload); }
};

// Now defaults to 1000 seconds, so the claim cases can state times relative to it.
std::string decode_result(std::string token, const TokenValidation& v, std::optional<Instant> now = Instant{1000, 0}) {
  auto r = decode_token(std::move(token), v, now);
  return r.ok() ? "ok" : r.error().display();
}

}  // namespace

TEST(Decode, SignatureChecks) {
  Fixture f;
  const std::string token = f.sign(R"({"uid":"u","rid":"r"})");
  const TokenValidation sig{TokenValidation::SignatureOnly{false, &f.keys}};
  EXPECT_EQ(decode_result(token, sig), "ok");
  auto decoded = decode_token(token, sig).value();
  EXPECT_EQ(decoded.token, token);
  // The decoded result keeps the input text and the key id from the header.
  EXPECT_EQ(decoded.kid, "AeOybGAz08Hw");
  EXPECT_EQ(decoded.claims.uid, "u");

  EXPECT_EQ(decode_result(token, {TokenValidation::SignatureOnly{false, &f.wrong_keys}}), "token has invalid signature");
  EXPECT_EQ(decode_result(token, {TokenValidation::SignatureOnly{false, &f.empty_entry}}), "token with unknown key id");
  const TokenKeyMap none;
  EXPECT_EQ(decode_result(token, {TokenValidation::SignatureOnly{false, &none}}), "token with unknown key id");
  const std::string no_kid = sign_token(std::nullopt, f.pair, R"({"uid":"u","rid":"r"})");
  // Without a kid in the header no map entry can match, even though the map holds the right key.
  EXPECT_EQ(decode_result(no_kid, sig), "token with unknown key id");
  EXPECT_EQ(decode_result(no_kid, {TokenValidation::Full{Audience::Sfu, false, {}, &f.keys}}), "token with unknown key id");

  // Any changed payload character is an invalid signature when signatures are checked.
  const std::size_t mid = token.find('.') + 3;
  // Position mid is three characters into the payload part. Each replacement that differs from the
  // original must break the signature.
  for (char c : std::string("AZaz09-_")) {
    std::string changed = token;
    if (changed[mid] == c) continue;
    changed[mid] = c;
    EXPECT_EQ(decode_result(changed, sig), "token has invalid signature") << c;
  }
  // Unsigned tokens.
  const std::string unsigned_token = sign_token(std::nullopt, std::nullopt, R"({"uid":"u","rid":"r"})");
  // Unsigned tokens pass only when allow_unsigned is set. With the default SignatureOnly form,
  // which also has no key map, the refusal names the algorithm.
  EXPECT_EQ(decode_result(unsigned_token, {TokenValidation::Full{Audience::Sfu, false, {}, &f.keys}}),
            "algorithm used for signing the token is not supported");
  EXPECT_EQ(decode_result(unsigned_token, {TokenValidation::Full{Audience::Sfu, true, {}, &f.keys}}), "ok");
  EXPECT_EQ(decode_result(unsigned_token, {TokenValidation::SignatureOnly{}}), "algorithm used for signing the token is not supported");
}

TEST(Decode, StructureAndBase64) {
  Fixture f;
  const std::string token = f.sign(R"({"uid":"u","rid":"r"})");
  const TokenValidation sig{TokenValidation::SignatureOnly{false, &f.keys}};
  const TokenValidation unchecked{TokenValidation::Unchecked{}};
  // Fewer than two dots is malformed. ".." has three empty parts, and the empty header is read
  // first, so it fails as JSON.
  EXPECT_EQ(decode_result("abc", unchecked), "token is not formatted correctly");
  EXPECT_EQ(decode_result("a.b", unchecked), "token is not formatted correctly");
  EXPECT_EQ(decode_result("..", unchecked), "token contains invalid json (EOF while parsing a value at line 1 column 0)");
  const std::size_t d1 = token.find('.'), d2 = token.rfind('.');
  const std::string header = token.substr(0, d1), payload = token.substr(d1 + 1, d2 - d1 - 1), signature = token.substr(d2 + 1);
  // Bad Base64 in each part.
  EXPECT_EQ(decode_result("e+J." + payload + "." + signature, unchecked),
            "token contains invalid base64 encoding (Invalid symbol 43, offset 1.)");
  // Offsets count within the part. The payload encodes to 28 characters, so the added '=' (61)
  // sits at 28.
  EXPECT_EQ(decode_result(header + "." + payload + "=." + signature, unchecked),
            "token contains invalid base64 encoding (Invalid symbol 61, offset 28.)");
  // The signature part is decoded only when signatures are checked, so "!!" passes both unchecked
  // and claims-only decoding.
  EXPECT_EQ(decode_result(header + "." + payload + ".!!", unchecked), "ok");
  EXPECT_EQ(decode_result(header + "." + payload + ".!!", sig), "token contains invalid base64 encoding (Invalid symbol 33, offset 0.)");
  EXPECT_EQ(decode_result(header + "." + payload + ".!!", {TokenValidation::ClaimsOnly{Audience::Sfu, {}}}), "ok");
  // Further dots belong to the payload part.
  EXPECT_EQ(decode_result(header + "." + payload + ".x." + signature, unchecked),
            "token contains invalid base64 encoding (Invalid symbol 46, offset 28.)");
  // A changed payload is read as it stands when nothing is checked.
  auto changed = decode_token(header + "." + b64url(R"({"uid":"v","rid":"r"})") + "." + signature, unchecked);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->claims.uid, "v");
  // Claim errors in the payload surface as invalid JSON, like header errors.
  EXPECT_EQ(decode_result(header + "." + b64url(R"({"uid":"v"})") + "." + signature, unchecked),
            "token contains invalid json (missing field `rid` at line 1 column 11)");
  EXPECT_EQ(decode_result(b64url(R"({"alg":"RS256"})") + "." + payload + ".", unchecked),
            "token contains invalid json (unknown variant `RS256`, expected `none` or `EdDSA` at line 1 column 14)");
}

// Times compare against now 1000. A token is expired once now minus exp reaches the leeway, and
// early once nbf minus now exceeds it. The reported amount is the raw gap, not the gap minus the
// leeway: exp 940 with leeway 60 reports PT60S. The last three cases fix the order of checks:
// subject, audience, nbf, exp.
TEST(Decode, ClaimChecks) {
  struct Case {
    const char* claims;
    SignedDuration leeway;
    Audience audience;
    const char* result;
  } cases[] = {
      // now is 1000.
      {R"({"uid":"u","rid":"r","exp":1000})", {0, 0}, Audience::Sfu, "token has expired; P0D too late"},
      {R"({"uid":"u","rid":"r","exp":1001})", {0, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","nbf":1000})", {0, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","nbf":1001})", {0, 0}, Audience::Sfu, "token is not yet valid; PT1S too early"},
      {R"({"uid":"u","rid":"r","exp":970})", {60, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","exp":940})", {60, 0}, Audience::Sfu, "token has expired; PT60S too late"},
      {R"({"uid":"u","rid":"r","nbf":1060})", {60, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","nbf":1061})", {60, 0}, Audience::Sfu, "token is not yet valid; PT61S too early"},
      {R"({"uid":"u","rid":"r","exp":-3600})", {0, 0}, Audience::Sfu, "token has expired; PT4600S too late"},
      {R"({"uid":"u","rid":"r","exp":8210266876799})", {0, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","exp":-8334601228800})", {0, 0}, Audience::Sfu, "token has expired; PT8334601229800S too late"},
      {R"({"uid":"u","rid":"r","nbf":8210266876799})", {0, 0}, Audience::Sfu, "token is not yet valid; PT8210266875799S too early"},
      {R"({"uid":"u","rid":"r","sub":[]})", {0, 0}, Audience::Sfu, "token has invalid subject"},
      {R"({"uid":"u","rid":"r","sub":"connect"})", {0, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","aud":"gateway"})", {0, 0}, Audience::Sfu, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})", {0, 0}, Audience::Sfu, "ok"},
      {R"({"uid":"u","rid":"r","aud":[]})", {0, 0}, Audience::Gateway, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","sub":[],"aud":"gateway","exp":0})", {0, 0}, Audience::Sfu, "token has invalid subject"},
      {R"({"uid":"u","rid":"r","aud":"gateway","exp":0})", {0, 0}, Audience::Sfu, "token has invalid audience"},
      {R"({"uid":"u","rid":"r","nbf":2000,"exp":0})", {0, 0}, Audience::Sfu, "token is not yet valid; PT1000S too early"},
  };
  // Each case must give the same result under ClaimsOnly and Full, since the tokens are signed
  // with the mapped key, and must always pass unchecked.
  Fixture f;
  for (const auto& c : cases) {
    const std::string token = f.sign(c.claims);
    EXPECT_EQ(decode_result(token, {TokenValidation::ClaimsOnly{c.audience, c.leeway}}), c.result) << c.claims;
    EXPECT_EQ(decode_result(token, {TokenValidation::Full{c.audience, false, c.leeway, &f.keys}}), c.result) << c.claims;
    EXPECT_EQ(decode_result(token, {TokenValidation::Unchecked{}}), "ok") << c.claims;
  }
  // Sub-second instants.
  auto claims = read_token_claims(R"({"uid":"u","rid":"r","exp":1000})").value();
  // Sub-second gaps count: 0.25 s before exp passes, and 2.25 s after is reported with its
  // fraction.
  auto r = validate_claims(claims, Audience::Sfu, {}, Instant{999, 750000000});
  EXPECT_TRUE(r.ok());
  r = validate_claims(claims, Audience::Sfu, {}, Instant{1002, 250000000});
  EXPECT_EQ(r.error().display(), "token has expired; PT2.25S too late");
}

TEST(Decode, Queries) {
  auto read = [](const char* j) { return read_token_claims(j).value(); };
  const auto a = read(R"({"uid":"u","rid":"r","aud":"sfu","exp":1,"nbf":2,"tsp":3,"pid":4})");
  EXPECT_TRUE(claims_similar(a, read(R"({"uid":"u","rid":"r","aud":"sfu"})")));
  // aud "sfu" and ["sfu"] stay distinct, as do rid "r" and ["r"]. An absent tgs differs from an
  // empty list.
  EXPECT_FALSE(claims_similar(a, read(R"({"uid":"u","rid":"r","aud":["sfu"]})")));
  EXPECT_FALSE(claims_similar(a, read(R"({"uid":"u","rid":["r"],"aud":"sfu"})")));
  EXPECT_FALSE(claims_similar(a, read(R"({"uid":"u","rid":"r","aud":"sfu","tgs":[]})")));
  // The two spellings of the connect subject read to the same value and compare equal.
  EXPECT_TRUE(claims_similar(read(R"({"uid":"u","rid":"r","sub":["connect"]})"), read(R"({"uid":"u","rid":"r","sub":[{"connect":null}]})")));

  // When aud is present the default is ignored. It is returned only when aud is absent.
  EXPECT_TRUE(has_audience(a, Audience::Sfu, false));
  EXPECT_FALSE(has_audience(a, Audience::Gateway, true));
  const auto none = read(R"({"uid":"u","rid":"r"})");
  EXPECT_TRUE(has_audience(none, Audience::Gateway, true));
  EXPECT_FALSE(has_audience(none, Audience::Sfu, false));

  // With no adr there is no gateway address.
  EXPECT_FALSE(gateway_uri(none));
  auto uri = gateway_uri(read(R"({"uid":"u","rid":"r","adr":"gw.example.com:8443"})"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->text, "https://gw.example.com:8443");
  EXPECT_EQ(uri->host, "gw.example.com");
  EXPECT_EQ(uri->port, 8443);
  EXPECT_EQ(uri->path_and_query, "/");
  // A bracketed IPv6 host keeps its brackets, and the path and query follow the port.
  uri = gateway_uri(read(R"({"uid":"u","rid":"r","adr":"[::1]:4433/api?x=1"})"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->host, "[::1]");
  EXPECT_EQ(uri->path_and_query, "/api?x=1");
  // Refused addresses: a space, empty text, no host, a port beyond 16 bits, a non-numeric port,
  // user info, a fragment and an unclosed bracket.
  for (const char* bad : {"gw example", "", ":443", "gw:99999", "gw:x", "user@gw", "gw/#frag", "[::1"}) {
    auto c = none;
    c.adr = bad;
    EXPECT_FALSE(gateway_uri(c)) << bad;
  }
}
