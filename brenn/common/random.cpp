/*
 * Draws randomness from the Linux getrandom call and shapes it into a seeded Lcg, a float and
 * identifier text. random_fill is the only source; each of the other functions takes a fixed-size
 * byte array from it and decodes it little-endian.
 */
#include "brenn/common/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/panic.hpp"

namespace brenn::common {
namespace {

std::uint64_t read_le64(const std::array<std::uint8_t, 8>& b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panic("unable to source randomness");
    }
    // A read of zero bytes is treated as a failure, so the loop cannot spin without making
    // progress.
    if (n == 0) base::panic("unable to source randomness");
    done += static_cast<std::size_t>(n);
  }
}

Lcg lcg_seed() {
  const std::uint64_t a = read_le64(random_bytes<8>());
  const std::uint64_t b = read_le64(random_bytes<8>());
  Lcg lcg;
  // The top 32 bits of a, with bit 0 forced on so that inc is odd.
  lcg.inc = static_cast<std::uint32_t>(a >> 32) | 1u;
  // Shifting by 33 keeps only b's top 31 bits, so state stays below 2^31.
  lcg.state = static_cast<std::uint32_t>(b >> 33);
  return lcg;
}

float random_f32() {
  const auto b = random_bytes<4>();
  const std::uint32_t u = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                          (std::uint32_t{b[3]} << 24);
  // The conversion rounds to nearest; 2^-32 scaling is exact.
  return static_cast<float>(u) * 0x1p-32f;
}

std::string random_id_from_bytes(std::array<std::uint8_t, 16> b) {
  // b[6] keeps its high nibble with bit 6 forced on and its low nibble cleared. b[8] keeps only
  // bit 6 and gains bit 7, so its high nibble is 8 or C and its low nibble is 0.
  b[6] = static_cast<std::uint8_t>((b[6] & 0xF0) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x40) | 0x80);
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(37);
  // Groups of 4, 2, 2, 2, 2 and 4 bytes, each read little-endian and printed most significant first.
  static constexpr int starts[] = {0, 4, 6, 8, 10, 12};
  static constexpr int sizes[] = {4, 2, 2, 2, 2, 4};
  for (int g = 0; g < 6; ++g) {
    if (g) out.push_back('-');
    for (int k = sizes[g] - 1; k >= 0; --k) {
      const std::uint8_t byte = b[static_cast<std::size_t>(starts[g]) + static_cast<std::size_t>(k)];
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 15]);
    }
  }
  return out;
}

std::string random_id() { return random_id_from_bytes(random_bytes<16>()); }

}  // namespace brenn::common
