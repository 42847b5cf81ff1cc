/*
 * Computes a dot product with eight lane sums combined in a fixed tree plus a sequential tail.
 */
#include "voice_activity_detector/util.hpp"

namespace vad {

float dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t blocks = n / 8;
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    const float* pa = a + 8 * blk;
    const float* pb = b + 8 * blk;
    for (std::size_t k = 0; k < 8; ++k) acc[k] += pa[k] * pb[k];
  }
  float tail = 0.0f;
  for (std::size_t j = 8 * blocks; j < n; ++j) tail += a[j] * b[j];
  // For example, with n = 20 the lanes take two blocks of eight and the tail adds the last four
  // products.
  return (((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]))) + tail;
}

}  // namespace vad
