/*
 * Encodes bytes as Base64 text and decodes it back, in one of two alphabets chosen by Alphabet:
 * the standard one with '=' padding, or the URL-safe one without. Decoding looks symbols up in
 * 256-entry reverse tables built at compile time. It makes a single pass that shifts 6-bit values
 * into a 24-bit word and emits three bytes per full quad. Padding and the trailing partial quad
 * are checked after the loop. The first problem found comes back as a DecodeError, whose display()
 * renders its message.
 */
#include "base/base64.hpp"

#include <array>

namespace base::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

using Table = std::array<std::uint8_t, 256>;

// Each of the 64 symbols maps to its index and every other byte to kInvalid, which no index can
// equal because indices stop at 63. '=' is in neither table, so decode() handles it before any
// lookup.
constexpr Table make_table(const char* symbols) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string DecodeError::display() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength: return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidLastSymbol: {
      static const char hex[] = "0123456789abcdef";
      std::string text = "Invalid last symbol 0x";
      text.push_back(hex[byte >> 4]);
      text.push_back(hex[byte & 15]);
      text += " ('";
      if (byte < 0x80) text.push_back(static_cast<char>(byte));
      else text += "\xEF\xBF\xBD";  // U+FFFD: a lone byte of 0x80 or more is no character
      text += "') at offset " + std::to_string(offset) + ", decoded as 0b";
      // All 8 bits are printed, so a 6-bit value shows two leading zeros.
      for (int bit = 7; bit >= 0; --bit) text.push_back(((decoded >> bit) & 1) ? '1' : '0');
      text += ".";
      return text;
    }
    // Falls out of the switch to the final return, which also answers a kind value outside the
    // enumeration.
    case Kind::InvalidPadding: break;
  }
  return "Invalid padding";
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  const char* symbols = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  const bool pad = alphabet == Alphabet::Standard;
  std::string out;
  // Reserves the padded length; unpadded URL-safe output needs fewer symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    out.push_back(symbols[(v >> 6) & 63]);
    out.push_back(symbols[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // Example: "f" (0x66) gives v = 0x660000, so indices 25 and 32 ("Zg"), followed by "==" in the
  // standard alphabet.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(symbols[(v >> 18) & 63]);
    out.push_back(symbols[(v >> 12) & 63]);
    out.push_back(symbols[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

base::Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet) {
  const Table& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  std::size_t symbols = 0;  // alphabet symbols seen
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  std::size_t last_offset = 0;
  std::uint8_t last_byte = 0;
  std::uint8_t last_value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == '=') {
      // Padding may only end a quad that holds at least two symbols.
      if (pads == 0) {
        // "Z===" fails here at offset 1, because a quad holding one symbol cannot end. An '='
        // after a full quad fails too, since symbols % 4 is then 0.
        if (symbols % 4 < 2) return base::Err{DecodeError{DecodeError::Kind::InvalidSymbol, i, c, 0, 0}};
        first_pad = i;
      }
      ++pads;
      continue;
    }
    // A symbol after padding is reported at the first '=', so "Zg==Zg==" fails at offset 2.
    if (pads > 0) return base::Err{DecodeError{DecodeError::Kind::InvalidSymbol, first_pad, '=', 0, 0}};
    const std::uint8_t v = table[c];
    if (v == kInvalid) return base::Err{DecodeError{DecodeError::Kind::InvalidSymbol, i, c, 0, 0}};
    // acc never holds more than 24 bits, because it is cleared after each full quad.
    acc = (acc << 6) | v;
    ++symbols;
    last_offset = i;
    last_byte = c;
    last_value = v;
    if (symbols % 4 == 0) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  const std::size_t rest = symbols % 4;
  // Checked before padding, so a lone symbol reports its length even in the standard alphabet.
  if (rest == 1) return base::Err{DecodeError{DecodeError::Kind::InvalidLength, 0, 0, 0, symbols}};
  if (alphabet == Alphabet::Standard) {
    // Standard input must fill its last quad with '=': "Zg" and "Zg===" both fail here.
    if ((symbols + pads) % 4 != 0) return base::Err{DecodeError{DecodeError::Kind::InvalidPadding, 0, 0, 0, 0}};
  } else if (pads > 0) {
    return base::Err{DecodeError{DecodeError::Kind::InvalidPadding, 0, 0, 0, 0}};
  }
  if (rest == 2) {
    // Two symbols carry 12 bits: the top 8 are the byte and the low 4 must be zero. For "Zh", 'h'
    // is 33 = 0b100001, whose low bits 0001 are set, so it fails.
    if (acc & 0x0F)
      return base::Err{DecodeError{DecodeError::Kind::InvalidLastSymbol, last_offset, last_byte, last_value, 0}};
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (rest == 3) {
    // Three symbols carry 18 bits: the two bytes come from acc >> 10 and acc >> 2, each cast
    // keeping 8 bits, and the low 2 bits must be zero.
    if (acc & 0x03)
      return base::Err{DecodeError{DecodeError::Kind::InvalidLastSymbol, last_offset, last_byte, last_value, 0}};
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace base::base64
