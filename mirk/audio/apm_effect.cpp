/*
 * Wraps the WebRTC audio-processing library as one effect of the pipeline. Playback blocks go
 * through it as the render (reference) stream, and capture blocks go through it as the capture
 * stream, which it rewrites in place. Settings travel as eight bytes packed into a 64-bit integer:
 * ApmSettings unpacks them, and library_config turns them into a fresh library configuration on
 * creation and on each change. ApmProcessor owns the library instance and splits interleaved
 * stereo into its planar buffers, while ApmEffect cuts each block into two processor frames, logs
 * failures and keeps the settings for dump. The delay given with each playback update is applied
 * again just before every capture frame.
 */
#include "mirk/audio/apm_effect.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include "api/audio/echo_canceller3_config.h"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

// The constructor reads this and panics unless it holds 1.
extern "C" int jorv_apm_library_stdio;  // apm_library_stdio.cpp

namespace mirk::audio {

namespace json = base::json;
using base::Level;

namespace {

constexpr std::string_view kTarget = "mirk::audio::apm";
// Every stream format of the instance uses this rate with kChannels2 channels, so run treats its
// input as interleaved left/right pairs.
constexpr int kRate = 48000;
constexpr std::size_t kChannels2 = 2;

// Indexed by noise_suppression and voice_detection_mode in dump; values from 4 up have no name
// here and dump as null.
constexpr const char* kNsNames[] = {"Low", "Moderate", "High", "VeryHigh"};
constexpr const char* kVadModeNames[] = {"Normal", "LowBitrate", "Aggressive", "VeryAggressive"};

// The library logs to stderr by default; this module writes nothing there. Once per process, before the
// first instance exists.
void silence_library_logging() {
  // call_once runs the lambda for the first caller only, even when instances are created on
  // several threads at once; the other callers wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
  });
}

// The library's configuration for a set of settings. Every call starts from the library's default, so
// nothing of an earlier setting survives a change; fields not named keep their defaults.
webrtc::AudioProcessing::Config library_config(const ApmSettings& s) {
  webrtc::AudioProcessing::Config c;
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;
  c.pre_amplifier.enabled = s.pre_amplifier != 0;
  // The gain factors stay at 1, so enabling these stages by itself changes no level.
  c.pre_amplifier.fixed_gain_factor = 1.0f;
  c.capture_level_adjustment.enabled = s.capture_level_adjustment != 0;
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;
  c.high_pass_filter.enabled = s.high_pass_filter != 0;
  c.high_pass_filter.apply_in_full_band = true;
  // The instance is built without an echo-control factory: with one, this library runs the canceller
  // whatever `enabled` says. Without one it builds echo canceller 3 itself, from the default
  // EchoCanceller3Config (whose delay.default_delay is 5 blocks), exactly when `enabled` is true.
  c.echo_canceller.enabled = s.echo_canceller != 0;
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.enforce_high_pass_filtering = false;
  // Values 0 to 3 choose a level through kLevels (2 gives kHigh), and any value from 4 up turns
  // suppression off, so the index below never leaves the table.
  c.noise_suppression.enabled = s.noise_suppression < 4;
  if (c.noise_suppression.enabled) {
    static constexpr webrtc::AudioProcessing::Config::NoiseSuppression::Level kLevels[] = {
        webrtc::AudioProcessing::Config::NoiseSuppression::kLow,
        webrtc::AudioProcessing::Config::NoiseSuppression::kModerate,
        webrtc::AudioProcessing::Config::NoiseSuppression::kHigh,
        webrtc::AudioProcessing::Config::NoiseSuppression::kVeryHigh};
    c.noise_suppression.level = kLevels[s.noise_suppression];
  }
  c.transient_suppression.enabled = s.transient_suppression != 0;
  // Both controllers start off. gain_controller 0 enables the first, 1 enables the second, and any
  // other value leaves both off.
  c.gain_controller1.enabled = false;
  c.gain_controller2.enabled = false;
  if (s.gain_controller == 0) {
    c.gain_controller1.enabled = true;
    c.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveDigital;
    // The first controller's target is given as a positive number of dB below full scale.
    c.gain_controller1.target_level_dbfs = 16;
    c.gain_controller1.compression_gain_db = 3;
    c.gain_controller1.enable_limiter = true;
  } else if (s.gain_controller == 1) {
    auto& adaptive = c.gain_controller2.adaptive_digital;
    c.gain_controller2.enabled = true;
    adaptive.enabled = true;
    adaptive.headroom_db = 5.0f;
    adaptive.max_gain_db = 50.0f;
    adaptive.initial_gain_db = 15.0f;
    adaptive.max_gain_change_db_per_second = 6.0f;
    adaptive.max_output_noise_level_dbfs = -50.0f;
  }
  return c;
}

}  // namespace

// ---- settings ----

ApmSettings ApmSettings::from_config(const ApmConfig& config) {
  // Fields not set here keep the values a default ApmSettings has; capture level adjustment,
  // pre-amplifier and voice detection mode come from no config field.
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
  // The config counts levels from 0 for off, while the settings count from 0 for Low. So config
  // level 1 becomes 0 (Low), 3 becomes 2 (High), and 0 becomes kNone.
  s.noise_suppression = ns == 0 ? kNone : static_cast<std::uint8_t>(ns - 1);
  return s;
}

ApmSettings ApmSettings::unpack(std::uint64_t packed) {
  // Byte k is bits 8k to 8k+7, least significant first. The braces fill members in declaration
  // order, so this undoes pack only while that order matches pack's array.
  auto byte = [packed](int k) { return static_cast<std::uint8_t>((packed >> (8 * k)) & 0xff); };
  return ApmSettings{byte(0), byte(1), byte(2), byte(3), byte(4), byte(5), byte(6), byte(7)};
}

std::uint64_t ApmSettings::pack() const {
  // Byte 0 holds capture_level_adjustment and byte 7 holds noise_suppression; for example,
  // gain_controller 1 with every other byte 0 packs as 1 << 40.
  const std::uint8_t b[8] = {capture_level_adjustment, high_pass_filter, transient_suppression, echo_canceller,
                             pre_amplifier,            gain_controller,  voice_detection_mode,  noise_suppression};
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(b[k]) << (8 * k);
  return v;
}

json::Value ApmSettings::dump() const {
  json::Value gain(nullptr);
  // Only 0 and 1 name a controller version; any other value dumps as null.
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
  // The table follows the library's error codes negated, so an out-of-range value falls back to
  // Unspecified.
  const auto i = static_cast<std::size_t>(error);
  return i < std::size(kNames) ? kNames[i] : "Unspecified";
}

ApmError apm_error_from_library(int result) {
  // The library reports success as 0 and errors as negative codes down to -13. Negating gives the
  // ApmError index, so -8 becomes 8, named BadDataLength. Any other result, positive ones
  // included, becomes Unspecified.
  if (result >= -13 && result <= 0) return static_cast<ApmError>(-result);
  return ApmError::Unspecified;
}

// ---- processor ----

ApmProcessor::ApmProcessor(const ApmSettings& settings) {
  // A real read, so that the linker takes the object that defines it (see apm_library_stdio.cpp).
  if (*static_cast<volatile int*>(&jorv_apm_library_stdio) != 1) base::panic("library stdio copies missing");
  silence_library_logging();
  // The input and output of both directions are 48000 Hz stereo; the instance is created for that.
  const webrtc::StreamConfig stream(kRate, kChannels2);
  // The four formats are capture input and output and render input and output, all 48000 Hz
  // stereo.
  const webrtc::ProcessingConfig processing = {{stream, stream, stream, stream}};
  rtc::scoped_refptr<webrtc::AudioProcessing> apm =
      webrtc::AudioProcessingBuilder().SetConfig(library_config(settings)).Create();
  if (!apm) base::panic("failed to create the audio-processing instance");
  apm->Initialize(processing);
  // release hands the builder's reference to apm_ without dropping it, so the instance lives until
  // the destructor calls Release.
  apm_ = apm.release();
}

ApmProcessor::~ApmProcessor() { apm_->Release(); }

void ApmProcessor::apply_config(const ApmSettings& s) { apm_->ApplyConfig(library_config(s)); }

void ApmProcessor::set_stream_delay(std::uint64_t delay_ms) {
  // Delays of 2^31 ms or more would not fit the library's int and are taken as 0. The stored value
  // is given again before each capture frame.
  delay_ms_ = delay_ms >= (std::uint64_t{1} << 31) ? 0 : static_cast<int>(delay_ms);
  apm_->set_stream_delay_ms(delay_ms_);
}

ApmError ApmProcessor::run(std::span<float> samples, bool capture) {
  // Each call takes exactly one frame of interleaved stereo, kFrameSamples floats, which is
  // kFrameSamples / 2 samples per channel. Any other length is refused before the library sees it.
  if (samples.size() != kFrameSamples) return ApmError::BadDataLength;
  const std::size_t frames = kFrameSamples / 2;
  // Non-finite samples would corrupt the library's filter states for good; they enter as silence.
  auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (std::size_t i = 0; i < frames; ++i) {
    channels_[0][i] = clean(samples[2 * i]);
    channels_[1][i] = clean(samples[2 * i + 1]);
  }
  // The same planar buffers serve as input and output, so the library processes them in place.
  float* bufs[2] = {channels_[0].data(), channels_[1].data()};
  const webrtc::StreamConfig stream(kRate, kChannels2);
  int result;
  if (capture) {
    // The delay belongs to the capture frame that follows it.
    apm_->set_stream_delay_ms(delay_ms_);
    result = apm_->ProcessStream(bufs, stream, stream, bufs);
  } else {
    result = apm_->ProcessReverseStream(bufs, stream, stream, bufs);
  }
  const ApmError code = apm_error_from_library(result);
  // Only a successful capture frame is copied back. Render audio only informs the library, and a
  // failed capture frame leaves the caller's samples as they came in.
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
  // A block holds two processor frames back to back. Each half is processed on its own, and a
  // failure in the first is logged without skipping the second.
  for (std::size_t half = 0; half < 2; ++half) {
    const ApmError code =
        processor_->process_capture(std::span<float>(block.data() + half * ApmProcessor::kFrameSamples,
                                                     ApmProcessor::kFrameSamples));
    if (code != ApmError::NoError) {
      base::log(kTarget, Level::Warn,
                std::string("processing capture stream failed; ") + std::string(apm_error_name(code)));
    }
  }
}

void ApmEffect::process_loopback(AudioBlock block) {
  // Both halves of the playback block feed the library's render stream, and nothing is written
  // back to the block.
  for (std::size_t half = 0; half < 2; ++half) {
    const ApmError code = processor_->process_render(
        std::span<float>(block.data() + half * ApmProcessor::kFrameSamples, ApmProcessor::kFrameSamples));
    if (code != ApmError::NoError) {
      base::log(kTarget, Level::Warn,
                std::string("processing loopback stream failed; ") + std::string(apm_error_name(code)));
    }
  }
}

void ApmEffect::set_stream_delay(std::uint64_t delay_ms) { processor_->set_stream_delay(delay_ms); }

void ApmEffect::set_config(const ApmSettings& settings) {
  // The library gets the new configuration first; settings_ only serves dump.
  processor_->apply_config(settings);
  settings_ = settings;
}

base::Result<base::Unit, std::string> ApmEffect::push_playback(std::span<const float> samples) {
  // Each block that push_all hands over goes to the render side, and a refusal comes back as its
  // error string.
  return playback_.push_all(samples, [this](AudioBlock block) { process_loopback(std::move(block)); });
}

void ApmEffect::process(std::optional<AudioBlock>& slot) {
  // An empty slot passes through untouched.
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
  // The playback rate is checked before the effect is built. A bad rate becomes an
  // invalid-argument error, and nothing is inserted.
  if (auto e = sample_rate_error("playback_sample_rate", playback_sample_rate))
    return base::Err{AudioError::invalid(*e)};
  return pipeline.insert(index, std::make_unique<ApmEffect>(playback_sample_rate, playback_stereo,
                                                            ApmSettings::unpack(packed_settings)));
}

Pipeline::ConfigResult<base::Unit> set_apm_config(Pipeline& pipeline, std::uint32_t id, std::uint64_t packed_settings) {
  const ApmSettings settings = ApmSettings::unpack(packed_settings);
  // The static_cast relies on configure running the lambda only for an effect of type Apm.
  // settings is captured by reference and outlives the call.
  return pipeline.configure(id, EffectType::Apm,
                            [&settings](Effect& effect) { static_cast<ApmEffect&>(effect).set_config(settings); });
}

Pipeline::ConfigResult<base::Unit> update_apm_playback(Pipeline& pipeline, std::uint32_t id,
                                                       std::span<const float> samples, std::uint64_t delay_ms) {
  std::optional<std::string> refused;
  // The lambda has no way to fail configure, so a refused feed is carried out in refused and
  // reported after configure returns.
  auto configured = pipeline.configure(id, EffectType::Apm, [&](Effect& effect) {
    auto& apm = static_cast<ApmEffect&>(effect);
    // The delay only matters to the next capture frame, so a refused feed can leave it untouched.
    auto pushed = apm.push_playback(samples);
    if (!pushed.ok()) {
      refused = std::move(pushed).error();
      return;
    }
    apm.set_stream_delay(delay_ms);
  });
  // A failure to find or configure the effect takes precedence over a refused feed.
  if (!configured.ok()) return configured;
  if (refused) return base::Err{EffectConfigError(AudioError::invalid(std::move(*refused)))};
  return configured;
}

}  // namespace mirk::audio
