// AudioBlock: one 20 ms block of 48000 Hz interleaved stereo audio, the unit every stage of the audio
// pipeline hands on. Blocks move between stages; the sample buffer is allocated once and never copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirk::audio {

inline constexpr std::uint32_t kSampleRate = 48000;  // inside the pipeline
inline constexpr std::uint32_t kChannels = 2;         // interleaved L, R
inline constexpr std::size_t kBlockFrames = 960;      // 20 ms
inline constexpr std::size_t kBlockSamples = kBlockFrames * kChannels;
inline constexpr std::uint32_t kBlockTicks = 1800;    // 20 ms on the 90 kHz media clock

class AudioBlock {
 public:
  // 1920 zeros, not silent, with its creation time as the first trace stamp.
  AudioBlock();

  AudioBlock(AudioBlock&&) noexcept = default;
  AudioBlock& operator=(AudioBlock&&) noexcept = default;
  AudioBlock(const AudioBlock&) = delete;
  AudioBlock& operator=(const AudioBlock&) = delete;

  // Appends the wall-clock time (seconds since the Unix epoch) to the trace.
  void trace();

  float* data() { return samples.data(); }
  const float* data() const { return samples.data(); }

  std::vector<float> samples;  // always kBlockSamples long
  bool is_silent = false;
  std::vector<double> stamps;  // stage timestamps, oldest first
};

// Wall clock as seconds since the Unix epoch (whole seconds + nanoseconds / 1e9). A clock before the
// epoch is a broken invariant ("broken system time").
double unix_seconds();

}  // namespace mirk::audio
