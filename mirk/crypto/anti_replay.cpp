/*
 * Replay window over 32-bit counters: flags_ is a ring in which slot pos_ stands for counter
 * start_. check marks a counter as seen, and advance moves the base forward by one slot.
 */
#include "mirk/crypto/anti_replay.hpp"

#include <algorithm>
#include <limits>

namespace mirk::crypto {

void ReplayWindow::advance() {
  flags_[pos_] = 0;
  ++start_;
  pos_ = pos_ + 1 == flags_.size() ? 0 : pos_ + 1;
}

bool ReplayWindow::check(std::uint32_t counter) {
  if (counter == std::numeric_limits<std::uint32_t>::max()) return false;
  if (counter < start_) return false;
  const std::uint64_t n = flags_.size();
  std::uint64_t d = counter - start_;
  if (d >= 2 * n) {
    std::fill(flags_.begin(), flags_.end(), 0);
    pos_ = 0;
    start_ = counter + 1;  // counter < 0xFFFFFFFF, so this never wraps
    return true;
  }
  if (d >= n) {
    for (std::uint64_t slides = d - n + 1; slides > 0; --slides) advance();
    d = n - 1;
  }
  const std::size_t slot = static_cast<std::size_t>((pos_ + d) % n);
  const bool seen = flags_[slot] != 0;
  flags_[slot] = 1;
  while (flags_[pos_] != 0) advance();
  return !seen;
}

}  // namespace mirk::crypto
