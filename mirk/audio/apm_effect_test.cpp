// Tests of the audio-processing effect: the settings word, the translation into the library's
// configuration, and what each component does to audio (synthetic echo paths, speech-like signals).
#include "mirk/audio/apm_effect.hpp"

#include <gtest/gtest.h>

#include "api/audio/echo_canceller3_config.h"
#include "modules/audio_processing/include/audio_processing.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/log.hpp"

namespace mirk::audio {
namespace {

namespace json = base::json;

TEST(ApmSettings, FromConfigPackAndDump) {
  struct Case {
    ApmConfig config;
    std::uint64_t packed;
    const char* dump;
  };
  ApmConfig all;
  all.echo_canceller = true;
  all.high_pass_filter = true;
  all.transient_suppressor = true;
  all.noise_suppression_level = NoiseSuppressionLevel::VeryHigh;
  all.gain_controller_version = GainControllerVersion::V2;
  ApmConfig v1;
  v1.gain_controller_version = GainControllerVersion::V1;
  const Case cases[] = {
      {ApmConfig{}, 0xffff020000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":null,"pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High), 0x02ff020000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":null,)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":"High","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {v1, 0xffff000000000000ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,"gain_controller_version":"V1",)"
       R"("high_pass_filter_enabled":false,"noise_suppression_level":null,"pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":false,"voice_activity_detection_mode":null})"},
      {all, 0x03ff010001010100ull,
       R"({"capture_level_adjustment_enabled":false,"echo_canceller_enabled":true,"gain_controller_version":"V2",)"
       R"("high_pass_filter_enabled":true,"noise_suppression_level":"VeryHigh","pre_amplifier_enabled":false,)"
       R"("transient_suppression_enabled":true,"voice_activity_detection_mode":null})"},
  };
  for (const auto& c : cases) {
    const auto s = ApmSettings::from_config(c.config);
    EXPECT_EQ(s.pack(), c.packed);
    EXPECT_EQ(ApmSettings::unpack(c.packed), s);
    EXPECT_EQ(json::to_string(s.dump()), c.dump);
  }
}

TEST(ApmProcessor, ErrorCodesAndFrameSize) {
  EXPECT_EQ(apm_error_from_library(0), ApmError::NoError);
  EXPECT_EQ(apm_error_from_library(-11), ApmError::StreamParameterNotSet);
  EXPECT_EQ(apm_error_from_library(-13), ApmError::BadStreamParameter);
  EXPECT_EQ(apm_error_from_library(-14), ApmError::Unspecified);
  EXPECT_EQ(apm_error_from_library(1), ApmError::Unspecified);
  EXPECT_EQ(apm_error_name(ApmError::BadDataLength), "BadDataLength");

  ApmProcessor p(ApmSettings{});
  std::vector<float> short_frame(959, 0.25f);
  EXPECT_EQ(p.process_capture(short_frame), ApmError::BadDataLength);
  EXPECT_EQ(short_frame[0], 0.25f);
  std::vector<float> frame(960, 0.25f);
  EXPECT_EQ(p.process_capture(frame), ApmError::NoError);
  EXPECT_EQ(p.process_render(frame), ApmError::NoError);

  p.set_stream_delay(4294967296ull);
  EXPECT_EQ(p.stream_delay_ms(), 0);
  p.set_stream_delay(120);
  EXPECT_EQ(p.stream_delay_ms(), 120);
}

TEST(ApmProcessor, SettingsReachTheRunningLibrary) {
  using Config = webrtc::AudioProcessing::Config;
  ApmSettings v1;
  v1.gain_controller = 0;
  ApmProcessor p(v1);
  Config c = p.library().GetConfig();
  EXPECT_TRUE(c.gain_controller1.enabled);
  EXPECT_EQ(c.gain_controller1.mode, Config::GainController1::kAdaptiveDigital);
  EXPECT_EQ(c.gain_controller1.target_level_dbfs, 16);
  EXPECT_EQ(c.gain_controller1.compression_gain_db, 3);
  EXPECT_TRUE(c.gain_controller1.enable_limiter);
  EXPECT_FALSE(c.gain_controller2.enabled);
  EXPECT_TRUE(c.pipeline.multi_channel_capture && c.pipeline.multi_channel_render);
  EXPECT_TRUE(c.high_pass_filter.apply_in_full_band);
  EXPECT_FALSE(c.echo_canceller.enabled || c.echo_canceller.mobile_mode || c.echo_canceller.enforce_high_pass_filtering);

  // V1 to V2 on the running instance: nothing of the first controller survives.
  ApmSettings all = ApmSettings::unpack(0x03ff010101010101ull);
  p.apply_config(all);
  c = p.library().GetConfig();
  EXPECT_FALSE(c.gain_controller1.enabled);
  EXPECT_TRUE(c.gain_controller2.enabled && c.gain_controller2.adaptive_digital.enabled);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.headroom_db, 5.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_db, 50.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.initial_gain_db, 15.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_gain_change_db_per_second, 6.0f);
  EXPECT_EQ(c.gain_controller2.adaptive_digital.max_output_noise_level_dbfs, -50.0f);
  EXPECT_TRUE(c.echo_canceller.enabled && c.high_pass_filter.enabled && c.transient_suppression.enabled);
  EXPECT_TRUE(c.pre_amplifier.enabled && c.capture_level_adjustment.enabled);
  EXPECT_EQ(c.pre_amplifier.fixed_gain_factor, 1.0f);
  EXPECT_EQ(c.capture_level_adjustment.pre_gain_factor, 1.0f);
  EXPECT_EQ(c.capture_level_adjustment.post_gain_factor, 1.0f);
  EXPECT_TRUE(c.noise_suppression.enabled);
  EXPECT_EQ(c.noise_suppression.level, Config::NoiseSuppression::kVeryHigh);
  // The canceller the library builds for itself uses the default configuration: a default delay of 5
  // blocks, the value an echo-control factory would be given.
  EXPECT_EQ(webrtc::EchoCanceller3Config().delay.default_delay, 5u);

  p.apply_config(ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::High)));
  c = p.library().GetConfig();
  EXPECT_EQ(c.noise_suppression.level, Config::NoiseSuppression::kHigh);
  p.apply_config(ApmSettings{});
  c = p.library().GetConfig();
  EXPECT_FALSE(c.noise_suppression.enabled || c.echo_canceller.enabled || c.high_pass_filter.enabled ||
               c.gain_controller1.enabled || c.gain_controller2.enabled || c.transient_suppression.enabled ||
               c.pre_amplifier.enabled || c.capture_level_adjustment.enabled);
}

TEST(ApmProcessor, LibraryWritesNothingToStderr) {
  // Gain controller 2 makes the library warn that its noise-cancellation network is unavailable, and
  // the echo canceller reports its creation; none of it may reach the process's stderr.
  testing::internal::CaptureStderr();
  {
    ApmProcessor p(ApmSettings::unpack(0x03ff010101010101ull));
    std::vector<float> frame(960, 0.1f);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(p.process_render(frame), ApmError::NoError);
      EXPECT_EQ(p.process_capture(frame), ApmError::NoError);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

double energy(const std::vector<float>& x, std::size_t from) {
  double e = 0;
  for (std::size_t i = from; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

// Runs `seconds` of capture audio through an effect, 20 ms at a time; before each capture block the
// playback block of the same moment goes to the render stream. Returns the processed capture audio.
std::vector<float> run_effect(ApmEffect& effect, const std::vector<float>& capture, const std::vector<float>* playback,
                              std::uint64_t delay_ms) {
  std::vector<float> out;
  for (std::size_t pos = 0; pos + kBlockSamples <= capture.size(); pos += kBlockSamples) {
    if (playback) {
      EXPECT_TRUE(effect.push_playback(std::span<const float>(playback->data() + pos, kBlockSamples)).ok());
    }
    effect.set_stream_delay(delay_ms);
    std::optional<AudioBlock> slot(AudioBlock{});
    std::copy(capture.begin() + static_cast<long>(pos), capture.begin() + static_cast<long>(pos + kBlockSamples),
              slot->samples.begin());
    effect.process(slot);
    out.insert(out.end(), slot->samples.begin(), slot->samples.end());
  }
  return out;
}

std::vector<float> noise(std::size_t n, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; i += 2) x[i] = x[i + 1] = dist(rng);  // same signal on both channels
  return x;
}

// Speech-like test signal, the same on both channels: a voiced pulse train (pitch gliding 100..160 Hz)
// through two formant resonators, in syllables of 180 ms with 120 ms pauses, scaled so that the voiced
// parts have the given RMS level in dBFS.
std::vector<float> speech_like(double seconds, double level_dbfs, unsigned seed) {
  const std::size_t frames = static_cast<std::size_t>(seconds * 48000);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.1, 0.1);
  std::vector<double> mono(frames, 0.0);
  double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  const double pi = 3.14159265358979;
  auto resonator = [pi](double f, double r) { return std::pair{2 * r * std::cos(2 * pi * f / 48000), -r * r}; };
  const auto [a1, a2] = resonator(700, 0.995);
  const auto [b1, b2] = resonator(1800, 0.99);
  double syllable_gain = 1.0;
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / 48000;
    const double in_cycle = std::fmod(t, 0.3);
    if (n % 14400 == 0) syllable_gain = 1.0 + jitter(rng);
    const double pitch = 130 + 30 * std::sin(2 * pi * 0.7 * t);
    phase += pitch / 48000;
    double x = 0;
    if (phase >= 1) {
      phase -= 1;
      x = 1;
    }
    const double f1 = x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = f1;
    const double f2 = x + b1 * z1 + b2 * z2;
    z2 = z1;
    z1 = f2;
    const double envelope = in_cycle < 0.18 ? std::sin(pi * in_cycle / 0.18) : 0.0;
    mono[n] = (f1 + 0.5 * f2) * envelope * syllable_gain;
  }
  double sum = 0;
  std::size_t voiced = 0;
  for (std::size_t n = 0; n < frames; ++n)
    if (std::fmod(static_cast<double>(n) / 48000, 0.3) < 0.18) sum += mono[n] * mono[n], ++voiced;
  const double scale = std::pow(10.0, level_dbfs / 20) / std::sqrt(sum / static_cast<double>(voiced));
  std::vector<float> x(frames * 2);
  for (std::size_t n = 0; n < frames; ++n) x[2 * n] = x[2 * n + 1] = static_cast<float>(mono[n] * scale);
  return x;
}

double level_dbfs(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e / static_cast<double>(to - from) + 1e-30);
}

float peak(const std::vector<float>& x, std::size_t from) {
  float m = 0;
  for (std::size_t i = from; i < x.size(); ++i) m = std::max(m, std::abs(x[i]));
  return m;
}

// A room-like echo path: the playback `delay_ms` later through a short decaying response, at -6 dB,
// plus faint near-end noise.
std::vector<float> echo_of(const std::vector<float>& play, int delay_ms) {
  const std::size_t d = static_cast<std::size_t>(delay_ms) * 48;
  static constexpr double kTaps[] = {0.5, 0.0, 0.2, -0.1, 0.05, 0.0, 0.0, 0.03};
  const auto noise_floor = noise(play.size(), 0.0005f, 11);
  std::vector<float> capture(play.size());
  const std::size_t frames = play.size() / 2;
  for (std::size_t n = 0; n < frames; ++n) {
    double acc = 0;
    for (std::size_t k = 0; k < std::size(kTaps); ++k)
      if (n >= d + 4 * k) acc += kTaps[k] * play[2 * (n - d - 4 * k)];
    capture[2 * n] = capture[2 * n + 1] = static_cast<float>(acc) + noise_floor[2 * n];
  }
  return capture;
}

TEST(ApmEffect, NoiseSuppressionAttenuatesWhiteNoise) {
  const auto input = noise(48000 * 2 * 4, 0.05f, 1);
  ApmEffect off(48000, true, ApmSettings{});
  ApmEffect on(48000, true, ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::VeryHigh)));
  const auto out_off = run_effect(off, input, nullptr, 0);
  const auto out_on = run_effect(on, input, nullptr, 0);
  const std::size_t from = out_off.size() / 2;
  const double db = 10.0 * std::log10(energy(out_off, from) / energy(out_on, from));
  EXPECT_GE(db, 8.0) << "noise suppression gained only " << db << " dB";
}

TEST(ApmEffect, EchoCancellerConvergesWithRightAndWrongDelayHints) {
  // Echo return loss enhancement over the second half of 12 s of speech-like playback. The canceller
  // finds the echo path delay itself: a hint 270 ms off either way converges as well as the right one.
  // (Measured: about 28 dB for the 60 ms path and 43 dB for the 300 ms path, with either hint.)
  const auto play = speech_like(12, -20, 2);
  ApmConfig config;
  config.echo_canceller = true;
  struct Case {
    int path_ms;
    int hint_ms;
    double min_erle_db;
  };
  for (const Case c : {Case{60, 60, 20}, Case{60, 330, 20}, Case{300, 300, 30}, Case{300, 30, 30}}) {
    const auto capture = echo_of(play, c.path_ms);
    ApmEffect on(48000, true, ApmSettings::from_config(config));
    const auto out = run_effect(on, capture, &play, static_cast<std::uint64_t>(c.hint_ms));
    const std::size_t from = out.size() / 2;
    const double erle = level_dbfs(capture, from, out.size()) - level_dbfs(out, from, out.size());
    EXPECT_GE(erle, c.min_erle_db) << "path " << c.path_ms << " ms, hint " << c.hint_ms << " ms";
  }
  // Switched off, the effect leaves the capture untouched.
  ApmEffect off(48000, true, ApmSettings{});
  const auto capture = echo_of(play, 60);
  EXPECT_EQ(run_effect(off, capture, &play, 60), capture);
}

TEST(ApmEffect, GainController2RaisesQuietSpeechAndLimitsLoudSpeech) {
  ApmConfig config;
  config.gain_controller_version = GainControllerVersion::V2;
  const std::size_t second = 96000;  // interleaved samples
  auto run = [&](const std::vector<float>& in) {
    ApmEffect effect(48000, true, ApmSettings::from_config(config));
    return run_effect(effect, in, nullptr, 0);
  };
  auto gain_db = [&](const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to) {
    return level_dbfs(out, from, to) - level_dbfs(in, from, to);
  };

  // Quiet speech (-50 dBFS): the initial 15 dB at once, then more, up to about -30 dBFS.
  const auto quiet = speech_like(10, -50, 3);
  const auto quiet_out = run(quiet);
  const double first = gain_db(quiet, quiet_out, 0, second);
  const double last = gain_db(quiet, quiet_out, quiet.size() - 2 * second, quiet.size());
  EXPECT_GE(first, 12.0);
  EXPECT_GE(last, 18.0);
  EXPECT_GE(last, first + 3.0);

  // Loud speech (-8 dBFS, peaks beyond full scale): the initial gain must not push it over full scale,
  // and no gain remains once the controller has measured it.
  const auto loud = speech_like(6, -8, 3);
  const auto loud_out = run(loud);
  EXPECT_LE(peak(loud_out, 0), 1.0f);
  EXPECT_LE(gain_db(loud, loud_out, loud.size() - 2 * second, loud.size()), 0.5);

  // Noise alone (-70 dBFS): without its speech detector's network this library takes every frame that
  // is not digital silence for speech, so the gain rises on noise too, until the output noise reaches
  // the -50 dBFS ceiling.
  const auto hiss = noise(10 * second, static_cast<float>(std::pow(10.0, -70.0 / 20)), 4);
  const auto hiss_out = run(hiss);
  const double hiss_level = level_dbfs(hiss_out, hiss.size() - 2 * second, hiss.size());
  EXPECT_GE(hiss_level, -56.0);
  EXPECT_LE(hiss_level, -47.0);
}

TEST(ApmEffect, PreAmplifierAndCaptureLevelAdjustmentApplyTheirGains) {
  // The settings give both components unit gains, so switching them on alone changes nothing; the
  // library's run-time gains reach the signal only through a component that is on.
  using Setting = webrtc::AudioProcessing::RuntimeSetting;
  const auto in = speech_like(1, -20, 5);
  const std::uint64_t none = ApmSettings{}.pack(), pre = none | (1ull << 32), level = none | 1ull;
  struct Case {
    std::uint64_t packed;
    int runtime;  // 0 none, 1 pre-gain, 2 post-gain
    float factor;
    double gain_db;
  };
  const Case cases[] = {{none, 0, 1, 0.0},  {pre, 0, 1, 0.0},   {level, 0, 1, 0.0},  {pre, 1, 2, 6.02},
                        {level, 1, 2, 6.02}, {level, 2, 0.5f, -6.02}, {none, 1, 2, 0.0}, {pre, 2, 0.5f, 0.0}};
  for (const auto& c : cases) {
    ApmEffect effect(48000, true, ApmSettings::unpack(c.packed));
    if (c.runtime == 1) effect.processor().library().SetRuntimeSetting(Setting::CreateCapturePreGain(c.factor));
    if (c.runtime == 2) effect.processor().library().SetRuntimeSetting(Setting::CreateCapturePostGain(c.factor));
    const auto out = run_effect(effect, in, nullptr, 0);
    EXPECT_NEAR(level_dbfs(out, 0, out.size()) - level_dbfs(in, 0, in.size()), c.gain_db, 0.01)
        << std::hex << c.packed << " runtime " << c.runtime;
    if (c.gain_db == 0.0) {
      EXPECT_EQ(out, in) << std::hex << c.packed;
    }
  }
}

TEST(ApmEffect, SettingsChangedOnARunningEffectTakeEffect) {
  // The echo canceller switched off, on and off again on one running effect: off leaves the capture
  // exactly as it was; on cancels the echo again after a short while.
  const auto play = speech_like(14, -20, 6);
  const auto capture = echo_of(play, 80);
  ApmConfig echo;
  echo.echo_canceller = true;
  ApmEffect effect(48000, true, ApmSettings{});
  const std::size_t second = 96000;
  std::vector<float> out;
  auto run_span = [&](std::size_t from_s, std::size_t to_s) {
    const std::vector<float> cap(capture.begin() + static_cast<long>(from_s * second),
                                 capture.begin() + static_cast<long>(to_s * second));
    const std::vector<float> pl(play.begin() + static_cast<long>(from_s * second),
                                play.begin() + static_cast<long>(to_s * second));
    const auto o = run_effect(effect, cap, &pl, 80);
    return std::pair{cap, o};
  };
  auto [c0, o0] = run_span(0, 2);
  EXPECT_EQ(o0, c0);
  effect.set_config(ApmSettings::from_config(echo));
  auto [c1, o1] = run_span(2, 6);
  EXPECT_GE(level_dbfs(c1, 2 * second, c1.size()) - level_dbfs(o1, 2 * second, o1.size()), 15.0);
  effect.set_config(ApmSettings{});
  auto [c2, o2] = run_span(6, 8);
  EXPECT_EQ(o2, c2);
  effect.set_config(ApmSettings::from_config(echo));
  auto [c3, o3] = run_span(8, 14);
  EXPECT_GE(level_dbfs(c3, 3 * second, c3.size()) - level_dbfs(o3, 3 * second, o3.size()), 15.0);
  EXPECT_EQ(effect.settings(), ApmSettings::from_config(echo));
}

TEST(ApmEffect, NonFiniteCaptureDoesNotPoisonTheProcessor) {
  ApmEffect effect(48000, true, ApmSettings::unpack(0x02ff010101010101ull));  // every component on
  std::optional<AudioBlock> slot(AudioBlock{});
  for (std::size_t i = 0; i < kBlockSamples; i += 7) slot->samples[i] = std::numeric_limits<float>::quiet_NaN();
  slot->samples[1] = std::numeric_limits<float>::infinity();
  slot->samples[3] = 3e38f;  // finite, but beyond anything the library can square
  effect.process(slot);
  const auto out = run_effect(effect, noise(48000 * 2, 0.05f, 3), nullptr, 0);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(energy(out, 0), 0.0);
}

TEST(ApmEffect, DumpAndChainOperations) {
  Pipeline p;
  auto id = insert_apm(p, 0, 44100, false, ApmSettings{}.pack());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(json::to_string(p.dump()),
            R"([{"config":{"capture_level_adjustment_enabled":false,"echo_canceller_enabled":false,)"
            R"("gain_controller_version":null,"high_pass_filter_enabled":false,"noise_suppression_level":null,)"
            R"("pre_amplifier_enabled":false,"transient_suppression_enabled":false,)"
            R"("voice_activity_detection_mode":null},"sample_rate":44100,"stereo":false,"type":"apm"}])");
  EXPECT_TRUE(set_apm_config(p, *id, ApmSettings::from_config(ApmConfig::with_noise_suppression(NoiseSuppressionLevel::Low)).pack()).ok());
  EXPECT_NE(json::to_string(p.dump()).find(R"("noise_suppression_level":"Low")"), std::string::npos);
  std::vector<float> samples(100, 0.1f);
  EXPECT_TRUE(update_apm_playback(p, *id, samples, 30).ok());
  // A playback rate the converter cannot handle is refused, and the chain stays as it was.
  auto unusable = insert_apm(p, 1, 0, true, ApmSettings{}.pack());
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().display(), "playback_sample_rate 0 is outside the accepted range 188..=12287000 Hz");
  EXPECT_EQ(p.effect_count(), 1u);
  // A stereo feed of an odd count is refused whole.
  auto stereo = insert_apm(p, 1, 48000, true, ApmSettings{}.pack());
  ASSERT_TRUE(stereo.ok());
  EXPECT_EQ(update_apm_playback(p, *stereo, std::vector<float>(101, 0.1f), 30).error().display(),
            "stereo input needs an even number of samples, got 101");
  EXPECT_TRUE(update_apm_playback(p, *stereo, samples, 30).ok());
  EXPECT_EQ(set_apm_config(p, *id ^ 1, 0).error().display(), "effect with id " + std::to_string(*id ^ 1) + " not found");
}

}  // namespace
}  // namespace mirk::audio
