// The generator behind effect ids: a 31-bit linear congruential generator (state = increment + state *
// 20501397 mod 2^31, odd increment, so it runs through all 2^31 values) seeded from the operating system.
#pragma once

#include <sys/random.h>

#include <cstdint>

#include "brenn/common/panic.hpp"

namespace mirk::audio {

class EffectIdGenerator {
 public:
  static EffectIdGenerator seeded() {
    std::uint64_t seed[2];
    auto* p = reinterpret_cast<unsigned char*>(seed);
    std::size_t got = 0;
    while (got < sizeof seed) {
      ssize_t n = getrandom(p + got, sizeof seed - got, 0);
      if (n <= 0) brenn::common::panic("unable to source randomness");
      got += static_cast<std::size_t>(n);
    }
    return EffectIdGenerator(static_cast<std::uint32_t>(seed[0] >> 32) | 1u, static_cast<std::uint32_t>(seed[1] >> 33));
  }
  std::uint32_t next() {
    state_ = (increment_ + state_ * 20501397u) & 0x7fffffffu;
    return state_;
  }

 private:
  EffectIdGenerator(std::uint32_t increment, std::uint32_t state) : increment_(increment), state_(state) {}
  std::uint32_t increment_;
  std::uint32_t state_;
};

}  // namespace mirk::audio
