// UTF-8 validation for every library: the one check of the project (well-formed sequences only: no
// overlong forms, no surrogates, nothing above U+10FFFF), with where it failed, and the lossy conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Where UTF-8 validation stopped: the length of the valid prefix and the length of the invalid sequence
// (0 when the input ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;
  std::string display() const;
};
std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);
// The bytes as text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// True when the bytes are valid UTF-8.
inline bool is_utf8(std::span<const std::uint8_t> bytes) { return !check_utf8(bytes); }
inline bool is_utf8(std::string_view text) {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace base
