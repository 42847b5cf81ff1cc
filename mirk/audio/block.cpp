/*
 * Gives every block a zeroed stereo sample buffer and a trace of wall-clock stamps, the first
 * taken when the block is made.
 */
#include "mirk/audio/block.hpp"

#include <time.h>

#include "base/panic.hpp"

namespace mirk::audio {

double unix_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) base::panic("broken system time");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

AudioBlock::AudioBlock() : samples(kBlockSamples, 0.0f) {
  stamps.reserve(5);
  trace();
}

void AudioBlock::trace() { stamps.push_back(unix_seconds()); }

}  // namespace mirk::audio
