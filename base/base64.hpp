// Base64 (RFC 4648) in the standard alphabet with padding and the URL-safe alphabet without padding.
//
// Decoding is strict: only the alphabet's symbols, no white space or line breaks, padding exactly as the
// alphabet's rule says (required to a multiple of four in the standard form, refused in the URL-safe
// form), and the unused low bits of the last symbol zero. Errors say what was wrong and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base::base64 {

enum class Alphabet { Standard, UrlSafeNoPad };

struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidPadding;
  std::size_t offset = 0;     // InvalidSymbol, InvalidLastSymbol
  std::uint8_t byte = 0;      // InvalidSymbol, InvalidLastSymbol
  std::uint8_t decoded = 0;   // InvalidLastSymbol: the symbol's 6-bit value
  std::size_t length = 0;     // InvalidLength

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
  // "Invalid last symbol {} ('{}') at offset {}, decoded as {}.", "Invalid padding".
  std::string display() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet);
inline std::string encode(std::string_view bytes, Alphabet alphabet) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                alphabet);
}

base::Result<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Alphabet alphabet);

}  // namespace base::base64
