// Random helpers: the process-wide OS random source, the 31-bit linear congruential generator, a random
// float in 0..1 and the random identifier text.
//
// Every draw goes to the operating system's generator (getrandom). A failed draw is a fatal error: it
// throws Panic("unable to source randomness"); there is no retry and no fallback value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brenn::common {

// Fills `out` with random bytes from the operating system; panics when none can be had.
void random_fill(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> out{};
  random_fill(out);
  return out;
}

// A 31-bit linear congruential generator: state = (inc + state * 20501397) mod 2^32, masked to 31 bits.
// `inc` is always odd and `state` always below 2^31. Not thread-safe: its owner guards it.
struct Lcg {
  std::uint32_t inc = 1;
  std::uint32_t state = 0;

  std::uint32_t next() {
    state = (inc + state * 20501397u) & 0x7FFFFFFFu;
    return state;
  }
};

// A fresh generator seeded from the random source.
Lcg lcg_seed();

// A float in 0..1, both ends included (u32 / 2^32 rounded to the nearest float).
float random_f32();

// A 37-character identifier: six upper-case hex groups (8-4-4-4-4-8) of 16 random bytes with the
// version (4) and variant bits set; each group prints its bytes from last to first.
std::string random_id();
// The same text from given bytes (the bits are forced here too).
std::string random_id_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace brenn::common
