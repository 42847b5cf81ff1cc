// The resampler front between the caller's audio format and the pipeline's (48000 Hz stereo blocks).
//
// Ingress converts the caller's samples (any rate, mono or stereo, f32) into complete AudioBlocks; Egress
// converts blocks back into the caller's rate and channel count and keeps what does not fit into the
// current request. Rate conversion uses libsamplerate's medium-quality sinc converter; at 48000 Hz the
// samples are copied. Stereo input always moves in whole frames: a push of an odd count is refused whole,
// since no later push could tell which channel its first sample belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "mirk/audio/block.hpp"

typedef struct SRC_STATE_tag SRC_STATE;

namespace mirk::audio {

inline constexpr float kUpmix = 0.70710677f;
inline constexpr float kDownmix = 1.4142135f;
// Largest magnitude a sample keeps on entering the pipeline (36 dB above full scale); beyond it samples
// are clipped, and NaN or infinite ones become 0.
inline constexpr float kMaxSample = 64.0f;

class Resampler {
 public:
  // Counts of samples (not frames) used and written by one process call.
  struct Progress {
    std::size_t consumed;
    std::size_t produced;
  };

  Resampler(std::uint32_t channels, double ratio, bool convert);
  // One conversion step; with a converter only whole frames are read and written. An error carries
  // libsamplerate's description.
  base::Result<Progress, std::string> process(std::span<const float> input, std::span<float> output);
  bool converts() const { return state_ != nullptr; }

 private:
  struct Free {
    void operator()(SRC_STATE* s) const;
  };
  std::unique_ptr<SRC_STATE, Free> state_;
  std::uint32_t channels_;
  double ratio_;
};

class Ingress {
 public:
  Ingress(std::uint32_t sample_rate, bool stereo);

  // Converts from the front of `input` into the current block; returns the block once it is full. The
  // consumed samples are removed from `input`. Call until it returns nothing.
  std::optional<AudioBlock> push(std::span<const float>& input);
  // Pushes everything and hands each completed block to `on_block`. A stereo push of an odd count is
  // refused with a text saying so, before anything is taken.
  base::Result<base::Unit, std::string> push_all(std::span<const float> input,
                                                 const std::function<void(AudioBlock)>& on_block);

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  std::size_t start_fill() const { return stereo_ ? 0 : kBlockFrames; }
  AudioBlock block_;
  Resampler resampler_;
  std::size_t fill_;
  std::uint32_t sample_rate_;
  bool stereo_;
};

class Egress {
 public:
  using NextBlock = std::function<base::Result<AudioBlock, std::string>()>;

  Egress(std::uint32_t sample_rate, bool stereo);

  // Fills all of `out`, drawing blocks from `next_block` as needed. Returns true when every block that
  // contributed samples was silent. Stereo requests must hold whole frames (an even count).
  base::Result<bool, std::string> pull(std::span<float> out, const NextBlock& next_block);

  std::uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  base::Result<std::size_t, std::string> drain(std::span<float> out);
  Resampler resampler_;
  std::optional<AudioBlock> buffered_;
  std::size_t buffered_pos_ = 0;
  std::size_t buffered_len_ = 0;
  std::uint32_t sample_rate_;
  bool last_silent_ = true;
  bool stereo_;
};

}  // namespace mirk::audio
