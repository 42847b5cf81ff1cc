// Replay windows: decide, per sender and payload kind, whether an authentic record counter may be
// accepted. A record is accepted at most once; records too far behind the newest are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirk::crypto {

// Window sizes per payload kind: voice datagrams may arrive out of order within a band of 32; user
// data and messages arrive in order on the room stream.
inline constexpr std::size_t kDatagramWindow = 32;
inline constexpr std::size_t kOrderedWindow = 0;

class ReplayWindow {
 public:
  explicit ReplayWindow(std::size_t size = 0) : flags_(size, 0) {}

  // Accepts or refuses the counter and updates the window in one step; a refusal changes nothing.
  // Counter 0 is always refused, and so is 0xFFFFFFFF: accepting it would wrap the window and let
  // every old counter in again.
  bool check(std::uint32_t counter);

  // The lowest counter that may still be accepted.
  std::uint32_t start() const { return start_; }
  std::size_t size() const { return flags_.size(); }

 private:
  void advance();

  std::vector<std::uint8_t> flags_;
  std::size_t pos_ = 0;
  std::uint32_t start_ = 1;
};

}  // namespace mirk::crypto
