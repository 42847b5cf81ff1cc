// The audio-processing effect: runs each 20 ms block, as two 10 ms frames, through one instance of the
// WebRTC audio-processing module (echo canceller 3, high-pass filter, transient suppression, noise
// suppression, gain controller 1 or 2, pre-amplifier, capture-level adjustment), with the local playback
// audio fed as the render stream for the echo canceller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "mirk/audio/config.hpp"
#include "mirk/audio/pipeline/pipeline.hpp"
#include "mirk/audio/resampler.hpp"

namespace webrtc {
class AudioProcessing;
}

namespace mirk::audio {

// The eight one-byte settings of the processor, packed as byte k = bits 8k..8k+7 of one word.
struct ApmSettings {
  static constexpr std::uint8_t kNone = 255;
  static constexpr std::uint8_t kGainNone = 2;

  std::uint8_t capture_level_adjustment = 0;  // 0 off, 1 on
  std::uint8_t high_pass_filter = 0;
  std::uint8_t transient_suppression = 0;
  std::uint8_t echo_canceller = 0;
  std::uint8_t pre_amplifier = 0;
  std::uint8_t gain_controller = kGainNone;  // 0 version 1, 1 version 2, 2 none
  std::uint8_t voice_detection_mode = kNone;  // 255 none, 0..3
  std::uint8_t noise_suppression = kNone;     // 0 low .. 3 very high, 255 none

  static ApmSettings from_config(const ApmConfig& config);
  static ApmSettings unpack(std::uint64_t packed);
  std::uint64_t pack() const;
  // The "config" object of the dump.
  base::json::Value dump() const;

  friend bool operator==(const ApmSettings&, const ApmSettings&) = default;
};

// Result code of a processor call (0 = success).
enum class ApmError : std::uint8_t {
  NoError = 0,
  Unspecified,
  CreationFailed,
  UnsupportedComponent,
  UnsupportedFunction,
  NullPointer,
  BadParameter,
  BadSampleRate,
  BadDataLength,
  BadNumberChannels,
  File,
  StreamParameterNotSet,
  NotEnabled,
  BadStreamParameter,
};

std::string_view apm_error_name(ApmError error);
// The library's result r: code -r for -13 <= r <= 0, else Unspecified.
ApmError apm_error_from_library(int result);

// One library instance at 48000 Hz stereo, with interleaved 10 ms frames in and out.
class ApmProcessor {
 public:
  static constexpr std::size_t kFrameSamples = 960;  // 10 ms of interleaved stereo

  explicit ApmProcessor(const ApmSettings& settings);
  ~ApmProcessor();
  ApmProcessor(const ApmProcessor&) = delete;
  ApmProcessor& operator=(const ApmProcessor&) = delete;

  // Applies settings to the running instance; nothing of an earlier setting survives.
  void apply_config(const ApmSettings& settings);
  // One capture frame, processed in place; on failure the samples stay as they were.
  ApmError process_capture(std::span<float> samples);
  // One render (playback) frame; the samples are not changed.
  ApmError process_render(std::span<float> samples);
  // The playback-to-capture delay in whole milliseconds; kept and passed before every capture frame.
  void set_stream_delay(std::uint64_t delay_ms);
  int stream_delay_ms() const { return delay_ms_; }

  webrtc::AudioProcessing& library() { return *apm_; }

 private:
  ApmError run(std::span<float> samples, bool capture);

  webrtc::AudioProcessing* apm_;  // one reference, released by the destructor
  int delay_ms_ = 0;
  std::array<std::array<float, kFrameSamples / 2>, 2> channels_{};
};

class ApmEffect : public Effect {
 public:
  ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, const ApmSettings& settings);

  void process_capture(AudioBlock& block);
  void process_loopback(AudioBlock block);
  void set_stream_delay(std::uint64_t delay_ms);
  void set_config(const ApmSettings& settings);
  // Converts playback samples (in the rate and layout given at insertion) and feeds every completed
  // block to the render stream; a partial block waits for the next call.
  // A stereo feed of an odd count is refused whole (see Ingress::push_all).
  base::Result<base::Unit, std::string> push_playback(std::span<const float> samples);

  const ApmSettings& settings() const { return settings_; }
  ApmProcessor& processor() { return *processor_; }

  EffectType kind() const override { return EffectType::Apm; }
  void process(std::optional<AudioBlock>& slot) override;
  base::json::Value dump() const override;

 private:
  Ingress playback_;
  ApmSettings settings_;
  std::unique_ptr<ApmProcessor> processor_;
};

// The chain operations of this effect kind.
Pipeline::Result<std::uint32_t> insert_apm(Pipeline& pipeline, std::uint64_t index, std::uint32_t playback_sample_rate,
                                           bool playback_stereo, std::uint64_t packed_settings);
Pipeline::ConfigResult<base::Unit> set_apm_config(Pipeline& pipeline, std::uint32_t id, std::uint64_t packed_settings);
Pipeline::ConfigResult<base::Unit> update_apm_playback(Pipeline& pipeline, std::uint32_t id,
                                                       std::span<const float> samples, std::uint64_t delay_ms);

}  // namespace mirk::audio
