#include "mirk/audio/apm_effect.hpp"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <atomic>
#include <cmath>
#include <string>

#include "brenn/common/log.hpp"
#include "brenn/common/panic.hpp"

namespace mirk::audio {

namespace json = brenn::common::json;
using brenn::common::Level;

namespace {

constexpr std::string_view kTarget = "mirk::audio::apm";
constexpr int kRate = 48000;
constexpr std::size_t kChannels2 = 2;

constexpr const char* kNsNames[] = {"Low", "Moderate", "High", "VeryHigh"};
constexpr const char* kVadModeNames[] = {"Normal", "LowBitrate", "Aggressive", "VeryAggressive"};

// The options that SetExtraOptions re-reads; they must be passed complete on every call.
void fill_extra_options(webrtc::Config& config, const ApmSettings& settings) {
  // Transient suppression is switched through the library's "experimental noise suppression" option.
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(settings.transient_suppression != 0));
  // Estimate the echo path delay inside the canceller as well, and use its longer filter, so that a
  // rough delay from the caller is enough.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
}

void log_gain_v2_once() {
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    brenn::common::log(kTarget, Level::Debug,
                       "gain controller V2 is not available in this audio-processing library; "
                       "using its adaptive digital gain controller");
  }
}

}  // namespace

// ---- settings ----

ApmSettings ApmSettings::from_config(const ApmConfig& config) {
  ApmSettings s;
  s.high_pass_filter = config.high_pass_filter ? 1 : 0;
  s.transient_suppression = config.transient_suppressor ? 1 : 0;
  s.echo_canceller = config.echo_canceller ? 1 : 0;
  switch (config.gain_controller_version) {
    case GainControllerVersion::None: s.gain_controller = kGainNone; break;
    case GainControllerVersion::V1: s.gain_controller = 0; break;
    case GainControllerVersion::V2: s.gain_controller = 1; break;
  }
  const auto ns = static_cast<std::uint8_t>(config.noise_suppression_level);
  s.noise_suppression = ns == 0 ? kNone : static_cast<std::uint8_t>(ns - 1);
  return s;
}

ApmSettings ApmSettings::unpack(std::uint64_t packed) {
  auto byte = [packed](int k) { return static_cast<std::uint8_t>((packed >> (8 * k)) & 0xff); };
  return ApmSettings{byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6), byte(7)};
}

std::uint64_t ApmSettings::pack() const {
  const std::uint8_t b[8] = {capture_level_adjustment, high_pass_filter, transient_suppression, echo_canceller,
                             pre_amplifier,            gain_controller,  voice_detection_mode,  noise_suppression};
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(b[k]) << (8 * k);
  return v;
}

json::Value ApmSettings::dump() const {
  json::Value gain(nullptr);
  if (gain_controller == 0) gain = json::Value("V1");
  if (gain_controller == 1) gain = json::Value("V2");
  json::Value mode(nullptr);
  if (voice_detection_mode < 4) mode = json::Value(kVadModeNames[voice_detection_mode]);
  json::Value ns(nullptr);
  if (noise_suppression < 4) ns = json::Value(kNsNames[noise_suppression]);
  return json::Object{
      {"capture_level_adjustment_enabled", json::Value(capture_level_adjustment != 0)},
      {"echo_canceller_enabled", json::Value(echo_canceller != 0)},
      {"gain_controller_version", gain},
      {"high_pass_filter_enabled", json::Value(high_pass_filter != 0)},
      {"noise_suppression_level", ns},
      {"pre_amplifier_enabled", json::Value(pre_amplifier != 0)},
      {"transient_suppression_enabled", json::Value(transient_suppression != 0)},
      {"voice_activity_detection_mode", mode},
  };
}

// ---- error codes ----

std::string_view apm_error_name(ApmError error) {
  static constexpr const char* kNames[] = {"NoError",
                                           "Unspecified",
                                           "CreationFailed",
                                           "UnsupportedComponent",
                                           "UnsupportedFunction",
                                           "NullPointer",
                                           "BadParameter",
                                           "BadSampleRate",
                                           "BadDataLength",
                                           "BadNumberChannels",
                                           "File",
                                           "StreamParameterNotSet",
                                           "NotEnabled",
                                           "BadStreamParameter"};
  const auto i = static_cast<std::size_t>(error);
  return i < std::size(kNames) ? kNames[i] : "Unspecified";
}

ApmError apm_error_from_library(int result) {
  if (result >= -13 && result <= 0) return static_cast<ApmError>(-result);
  return ApmError::Unspecified;
}

// ---- processor ----

ApmProcessor::ApmProcessor(const ApmSettings& settings) {
  webrtc::Config config;
  // The library's experimental AGC is on unless switched off here, and it would override the gain
  // controller settings below; it can only be chosen at creation.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  fill_extra_options(config, settings);
  apm_.reset(webrtc::AudioProcessing::Create(config));
  if (!apm_) brenn::common::panic("failed to create the audio-processing instance");
  const webrtc::StreamConfig stream(kRate, kChannels2);
  const webrtc::ProcessingConfig processing = {{stream, stream, stream, stream}};
  apm_->Initialize(processing);
  apply_config(settings);
}

ApmProcessor::~ApmProcessor() = default;

void ApmProcessor::apply_config(const ApmSettings& s) {
  webrtc::Config extra;
  fill_extra_options(extra, s);
  apm_->SetExtraOptions(extra);

  apm_->high_pass_filter()->Enable(s.high_pass_filter != 0);

  apm_->echo_control_mobile()->Enable(false);
  apm_->echo_cancellation()->enable_drift_compensation(false);
  apm_->echo_cancellation()->Enable(s.echo_canceller != 0);

  if (s.noise_suppression < 4) {
    static constexpr webrtc::NoiseSuppression::Level kLevels[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    apm_->noise_suppression()->set_level(kLevels[s.noise_suppression]);
    apm_->noise_suppression()->Enable(true);
  } else {
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm_->noise_suppression()->Enable(false);
  }

  apm_->voice_detection()->Enable(false);
  apm_->level_estimator()->Enable(false);

  auto* gain = apm_->gain_control();
  if (s.gain_controller == 0) {
    gain->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gain->set_target_level_dbfs(16);
    gain->set_compression_gain_db(3);
    gain->enable_limiter(true);
    gain->Enable(true);
  } else if (s.gain_controller == 1) {
    // No second-generation controller in this library: the adaptive digital controller serves, aiming
    // at the requested headroom with the requested initial gain.
    log_gain_v2_once();
    gain->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gain->set_target_level_dbfs(5);
    gain->set_compression_gain_db(15);
    gain->enable_limiter(true);
    gain->Enable(true);
  } else {
    gain->Enable(false);
    gain->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gain->set_target_level_dbfs(3);
    gain->set_compression_gain_db(9);
    gain->enable_limiter(true);
  }
}

void ApmProcessor::set_stream_delay(std::uint64_t delay_ms) {
  delay_ms_ = delay_ms >= (std::uint64_t{1} << 31) ? 0 : static_cast<int>(delay_ms);
  apm_->set_stream_delay_ms(delay_ms_);
}

ApmError ApmProcessor::run(std::span<float> samples, bool capture) {
  if (samples.size() != kFrameSamples) return ApmError::BadDataLength;
  const std::size_t frames = kFrameSamples / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    // Non-finite samples would corrupt the library's filter states for good; they enter as silence.
    const float l = samples[2 * i];
    const float r = samples[2 * i + 1];
    channels_[0][i] = std::isfinite(l) ? l : 0.0f;
    channels_[1][i] = std::isfinite(r) ? r : 0.0f;
  }
  float* bufs[2] = {channels_[0].data(), channels_[1].data()};
  const webrtc::StreamConfig stream(kRate, kChannels2);
  int result;
  if (capture) {
    // The echo canceller needs the delay before every capture frame, or it stops processing.
    apm_->set_stream_delay_ms(delay_ms_);
    result = apm_->ProcessStream(bufs, stream, stream, bufs);
  } else {
    result = apm_->ProcessReverseStream(bufs, stream, stream, bufs);
  }
  const ApmError code = apm_error_from_library(result);
  if (code == ApmError::NoError && capture) {
    for (std::size_t i = 0; i < frames; ++i) {
      samples[2 * i] = channels_[0][i];
      samples[2 * i + 1] = channels_[1][i];
    }
  }
  return code;
}

ApmError ApmProcessor::process_capture(std::span<float> samples) { return run(samples, true); }
ApmError ApmProcessor::process_render(std::span<float> samples) { return run(samples, false); }

// ---- effect ----

ApmEffect::ApmEffect(std::uint32_t playback_sample_rate, bool playback_stereo, const ApmSettings& settings)
    : playback_(playback_sample_rate, playback_stereo),
      settings_(settings),
      processor_(std::make_unique<ApmProcessor>(settings)) {}

void ApmEffect::process_capture(AudioBlock& block) {
  for (std::size_t half = 0; half < 2; ++half) {
    const ApmError code =
        processor_->process_capture(std::span<float>(block.data() + half * ApmProcessor::kFrameSamples,
                                                     ApmProcessor::kFrameSamples));
    if (code != ApmError::NoError) {
      brenn::common::log(kTarget, Level::Warn,
                         std::string("processing capture stream failed; ") + std::string(apm_error_name(code)));
    }
  }
}

void ApmEffect::process_loopback(AudioBlock block) {
  for (std::size_t half = 0; half < 2; ++half) {
    const ApmError code = processor_->process_render(
        std::span<float>(block.data() + half * ApmProcessor::kFrameSamples, ApmProcessor::kFrameSamples));
    if (code != ApmError::NoError) {
      brenn::common::log(kTarget, Level::Warn,
                         std::string("processing loopback stream failed; ") + std::string(apm_error_name(code)));
    }
  }
}

void ApmEffect::set_stream_delay(std::uint64_t delay_ms) { processor_->set_stream_delay(delay_ms); }

void ApmEffect::set_config(const ApmSettings& settings) {
  processor_->apply_config(settings);
  settings_ = settings;
}

void ApmEffect::push_playback(std::span<const float> samples) {
  playback_.push_all(samples, [this](AudioBlock block) { process_loopback(std::move(block)); });
}

void ApmEffect::process(std::optional<AudioBlock>& slot) {
  if (slot) process_capture(*slot);
}

json::Value ApmEffect::dump() const {
  return json::Object{{"config", settings_.dump()},
                      {"sample_rate", json::Value(playback_.sample_rate())},
                      {"stereo", json::Value(playback_.stereo())},
                      {"type", json::Value("apm")}};
}

// ---- chain operations ----

Pipeline::Result<std::uint32_t> insert_apm(Pipeline& pipeline, std::uint64_t index, std::uint32_t playback_sample_rate,
                                           bool playback_stereo, std::uint64_t packed_settings) {
  return pipeline.insert(index, std::make_unique<ApmEffect>(playback_sample_rate, playback_stereo,
                                                            ApmSettings::unpack(packed_settings)));
}

Pipeline::ConfigResult<brenn::common::Unit> set_apm_config(Pipeline& pipeline, std::uint32_t id,
                                                          std::uint64_t packed_settings) {
  const ApmSettings settings = ApmSettings::unpack(packed_settings);
  return pipeline.configure(id, EffectType::Apm,
                            [&settings](Effect& effect) { static_cast<ApmEffect&>(effect).set_config(settings); });
}

Pipeline::ConfigResult<brenn::common::Unit> update_apm_playback(Pipeline& pipeline, std::uint32_t id,
                                                               std::span<const float> samples, std::uint64_t delay_ms) {
  return pipeline.configure(id, EffectType::Apm, [&](Effect& effect) {
    auto& apm = static_cast<ApmEffect&>(effect);
    apm.set_stream_delay(delay_ms);
    apm.push_playback(samples);
  });
}

}  // namespace mirk::audio
