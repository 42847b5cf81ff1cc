// AudioDecoder: the receiving half of the audio pipeline for one remote peer. Parses the peer's datagrams,
// keeps its peer id and channel positions, files voice frames in the jitter buffer, and on request turns
// one jitter slot after another into blocks (Opus, effect chain) converted to the caller's format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/position.hpp"
#include "mirk/audio/opus.hpp"
#include "mirk/audio/pipeline/pipeline.hpp"
#include "mirk/audio/resampler.hpp"

namespace mirk::audio {

struct DecoderError {
  // Setting: a configuration value outside its accepted range. Request: a pop the decoder refuses before
  // decoding anything.
  enum class Kind : std::uint8_t { Opus, Decode, Setting, Request };
  Kind kind;
  std::string text;  // the display text ("failed to decode packet; ..." for decode errors)
  std::string display() const { return text; }
  static DecoderError decode(const std::string& inner) { return {Kind::Decode, "failed to decode packet; " + inner}; }
};

class AudioDecoder {
 public:
  static constexpr int kAttemptsPerBlock = 100;

  static base::Result<AudioDecoder, DecoderError> create(std::uint32_t sample_rate, bool stereo);
  // With an explicit jitter-log directory instead of JORV_JITTER_LOG.
  static base::Result<AudioDecoder, DecoderError> create(std::uint32_t sample_rate, bool stereo,
                                                         std::optional<std::string> jitter_log);
  AudioDecoder(AudioDecoder&&) noexcept = default;

  // Parses one datagram (session prefix included). True when the sender's channel positions changed.
  base::Result<bool, DecoderError> push(std::span<const std::uint8_t> datagram);
  // Fills all of `out` (both channels counted for stereo; stereo needs an even count). Returns whether
  // the output is silence.
  base::Result<bool, DecoderError> pop(std::span<float> out);

  // The largest request the Python layer accepts: ten seconds of output (at least 8000 Hz counted).
  std::size_t max_pop_samples() const;

  std::uint64_t active_channels() const;
  base::json::Value dump() const;

  std::uint32_t peer_id() const { return peer_id_; }
  std::uint32_t ssrc_id() const { return ssrc_id_; }
  const std::vector<brenn::common::Position>& positions() const { return positions_; }
  std::uint32_t sample_rate() const { return egress_.sample_rate(); }
  bool stereo() const { return egress_.stereo(); }
  bool talking() const { return codec_.jitter().talking(); }
  const Pipeline& pipeline() const { return pipeline_; }
  const JitterBuffer& jitter() const { return codec_.jitter(); }

 private:
  AudioDecoder(OpusCodecDecoder codec, std::uint32_t sample_rate, bool stereo);

  OpusCodecDecoder codec_;
  Egress egress_;
  Pipeline pipeline_;
  std::uint32_t peer_id_ = 0;
  std::uint32_t ssrc_id_ = 0;
  std::vector<brenn::common::Position> positions_;
};

}  // namespace mirk::audio
