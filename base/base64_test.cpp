/*
 * Checks the encoder and decoder against the RFC 4648 vectors in both alphabets, then the strict
 * decoder's message for each kind of malformed input, then a round trip at every length from 0 to
 * 69 bytes. decode_text turns a result into comparable text: the bytes on success, or "error: "
 * plus the error's display() otherwise.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace b64 = base::base64;
using b64::Alphabet;

namespace {
std::string decode_text(std::string_view text, Alphabet a) {
  auto r = b64::decode(text, a);
  if (!r.ok()) return "error: " + r.error().display();
  return std::string(r.value().begin(), r.value().end());
}
}  // namespace

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(std::string_view(c.plain), Alphabet::Standard), c.standard);
    EXPECT_EQ(b64::encode(std::string_view(c.plain), Alphabet::UrlSafeNoPad), c.url);
    EXPECT_EQ(decode_text(c.standard, Alphabet::Standard), c.plain);
    EXPECT_EQ(decode_text(c.url, Alphabet::UrlSafeNoPad), c.plain);
  }
  // These three bytes split into the 6-bit groups 62, 63, 62, 63, the two indices where the
  // alphabets differ.
  const std::string high("\xfb\xff\xbf", 3);
  EXPECT_EQ(b64::encode(high, Alphabet::Standard), "+/+/");
  EXPECT_EQ(b64::encode(high, Alphabet::UrlSafeNoPad), "-_-_");
  EXPECT_EQ(decode_text("-_-_", Alphabet::UrlSafeNoPad), high);
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    Alphabet alphabet;
    const char* result;
  } cases[] = {
      {"AB-D", Alphabet::Standard, "error: Invalid symbol 45, offset 2."},
      {"AB+D", Alphabet::UrlSafeNoPad, "error: Invalid symbol 43, offset 2."},
      {"Zm9v\n", Alphabet::Standard, "error: Invalid symbol 10, offset 4."},
      {" Zm9v", Alphabet::Standard, "error: Invalid symbol 32, offset 0."},
      {"Zg", Alphabet::Standard, "error: Invalid padding"},
      {"Zg=", Alphabet::Standard, "error: Invalid padding"},
      {"Zg===", Alphabet::Standard, "error: Invalid padding"},
      {"Zg==", Alphabet::UrlSafeNoPad, "error: Invalid padding"},
      {"Zm8=", Alphabet::UrlSafeNoPad, "error: Invalid padding"},
      {"Z===", Alphabet::Standard, "error: Invalid symbol 61, offset 1."},
      {"Zg==Zg==", Alphabet::Standard, "error: Invalid symbol 61, offset 2."},
      {"=", Alphabet::Standard, "error: Invalid symbol 61, offset 0."},
      {"Zm9vY", Alphabet::UrlSafeNoPad, "error: Invalid input length: 5"},
      {"Z", Alphabet::Standard, "error: Invalid input length: 1"},
      {"Zh==", Alphabet::Standard, "error: Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."},
      {"Zh", Alphabet::UrlSafeNoPad, "error: Invalid last symbol 0x68 ('h') at offset 1, decoded as 0b00100001."},
      {"Zm9=", Alphabet::Standard, "error: Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00111101."},
      {"Zm9", Alphabet::UrlSafeNoPad, "error: Invalid last symbol 0x39 ('9') at offset 2, decoded as 0b00111101."},
  };
  // In the last-symbol cases, 'h' decodes to 33 and '9' to 61. Their low bits are set, and a two-
  // or three-symbol quad must leave those bits zero. The streamed text names the failing input.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.text, c.alphabet), c.result) << c.text;
  // The U+FFFD stand-in for bytes that are no character on their own.
  b64::DecodeError e{b64::DecodeError::Kind::InvalidLastSymbol, 3, 0xC3, 1, 0};
  // The error is built directly rather than through decode(). The byte is printed in lowercase hex
  // and the decoded value 1 as 0b00000001.
  EXPECT_EQ(e.display(), "Invalid last symbol 0xc3 ('\xEF\xBF\xBD') at offset 3, decoded as 0b00000001.");
}

TEST(Base64, RoundTripAllLengths) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    for (auto a : {Alphabet::Standard, Alphabet::UrlSafeNoPad}) {
      const std::string text = b64::encode(bytes, a);
      EXPECT_EQ(decode_text(text, a), bytes);
    }
    // Each byte is n * 37 + 11, wrapped to a char. Pushing it after encoding makes the lengths run
    // from 0 to 69, which covers every remainder modulo 3 in both alphabets.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}
