/*
 * Validates UTF-8 by walking each lead byte and its continuations, reports the first fault as the
 * valid prefix length plus the fault length, and builds the lossy text by running that check again
 * on what follows each fault.
 */
#include "base/utf8.hpp"

namespace base {

std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // The first continuation byte's range narrows where the lead byte alone would allow overlong
    // forms, surrogates or values above U+10FFFF; for "a\xED\xA0\x80" the lead at index 1 sets hi
    // to 0x9F, so 0xA0 fails at k=1 and the result is {1, 1}.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return Utf8Error{i, 0};
      const std::uint8_t b = s[i + k];
      const bool good = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!good) return Utf8Error{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

std::string Utf8Error::display() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " + std::to_string(valid_up_to);
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto err = check_utf8(s);
    const std::size_t good = err ? err->valid_up_to : s.size();
    out.append(reinterpret_cast<const char*>(s.data()), good);
    if (!err) break;
    out += "\xEF\xBF\xBD";
    // An incomplete tail becomes one U+FFFD and ends the loop; otherwise the lead and its accepted
    // continuations are skipped, so "\xE2\x28\xA1" gives U+FFFD, "(", U+FFFD.
    const std::size_t skip = err->error_len == 0 ? s.size() - good : err->error_len;
    s = s.subspan(good + skip);
  }
  return out;
}

}  // namespace base
