// AudioEncoder: the sending half of the audio pipeline. Takes the caller's samples, cuts them into 20 ms
// blocks at 48000 Hz stereo, runs queued blocks through its effect chain, encodes the ones to send with Opus
// and writes each as a voice datagram (or a header-only position update) behind the session prefix 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/position.hpp"
#include "mirk/audio/config.hpp"
#include "mirk/audio/opus.hpp"
#include "mirk/audio/pipeline/pipeline.hpp"
#include "mirk/audio/resampler.hpp"

namespace mirk::audio {

struct EncoderError {
  // Setting: a configuration value outside its accepted range. Input: samples the encoder refuses.
  enum class Kind : std::uint8_t { Pipeline, Opus, DatagramWrite, PositionLimit, Setting, Input };
  Kind kind;
  std::string text;  // the display text
  std::string display() const { return text; }
};

class AudioEncoder {
 public:
  static constexpr std::size_t kMaxPositions = 12;
  static constexpr std::size_t kDatagramBuffer = 2048;  // always holds the largest datagram

  static base::Result<AudioEncoder, EncoderError> create(std::uint32_t peer_id, const AudioEncoderConfig& config);
  AudioEncoder(AudioEncoder&&) noexcept = default;

  // Queues every complete block of `samples` (interleaved L, R for stereo). Stereo input must hold whole
  // frames: an odd count is refused and nothing of it is taken.
  base::Result<base::Unit, EncoderError> push(std::span<const float> samples);
  // Writes at most one datagram into `out` (at least kDatagramBuffer bytes) and returns its length, or
  // nothing when there is nothing to send.
  base::Result<std::optional<std::size_t>, EncoderError> pop(std::span<std::uint8_t> out);

  base::Result<base::Unit, EncoderError> set_position(const brenn::common::Position& position);
  void clear_position(std::uint8_t channel);

  base::json::Value dump() const;

  std::uint32_t sample_rate() const { return ingress_.sample_rate(); }
  bool stereo() const { return ingress_.stereo(); }
  bool is_silent() const { return codec_.is_silent; }
  const Pipeline& pipeline() const { return pipeline_; }
  const std::vector<brenn::common::Position>& positions() const { return positions_; }
  std::size_t queued_blocks() const { return queue_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  AudioEncoder(OpusCodecEncoder codec, const AudioEncoderConfig& config, std::uint32_t peer_id);

  Ingress ingress_;
  std::deque<AudioBlock> queue_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> interval_;
  OpusCodecEncoder codec_;
  Pipeline pipeline_;
  std::uint32_t peer_id_;
  std::vector<brenn::common::Position> positions_;  // sorted by channel, at most one per channel
  bool positions_changed_ = false;
};

}  // namespace mirk::audio
