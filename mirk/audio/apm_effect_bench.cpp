// Time of the audio-processing effect per 20 ms block for each setting, against the raw library calls
// (two ProcessStream calls on already de-interleaved buffers), and their ratio; and against the effect's
// time on webrtc-audio-processing 0.3, which it replaced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include "modules/audio_processing/include/audio_processing.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "mirk/audio/apm_effect.hpp"

namespace {

using namespace mirk::audio;

struct Setting {
  const char* name;
  ApmConfig config;
};

// The effect's time per 20 ms block on webrtc-audio-processing 0.3, measured before the switch with this
// program's settings (best of 15 runs on the shared 8-core development machine, under load).
struct OldFigure {
  const char* name;
  double effect_us;
};
constexpr OldFigure kOld03[] = {
    {"none", 12.0},         {"high_pass", 139.7}, {"ns_low", 167.9}, {"ns_very_high", 160.4}, {"transient", 57.7},
    {"echo", 361.1},        {"agc_v1", 138.7},    {"agc_v2", 142.4}, {"all", 490.6},
};

double old_figure(const char* name) {
  for (const auto& f : kOld03)
    if (std::string(f.name) == name) return f.effect_us;
  return 0;
}

std::vector<Setting> settings() {
  std::vector<Setting> s;
  s.push_back({"none", ApmConfig{}});
  ApmConfig c;
  c.high_pass_filter = true;
  s.push_back({"high_pass", c});
  s.push_back({"ns_low", ApmConfig::with_noise_suppression(NoiseSuppressionLevel::Low)});
  s.push_back({"ns_very_high", ApmConfig::with_noise_suppression(NoiseSuppressionLevel::VeryHigh)});
  c = ApmConfig{};
  c.transient_suppressor = true;
  s.push_back({"transient", c});
  c = ApmConfig{};
  c.echo_canceller = true;
  s.push_back({"echo", c});
  c = ApmConfig{};
  c.gain_controller_version = GainControllerVersion::V1;
  s.push_back({"agc_v1", c});
  c.gain_controller_version = GainControllerVersion::V2;
  s.push_back({"agc_v2", c});
  c = ApmConfig{true, true, true, NoiseSuppressionLevel::High, GainControllerVersion::V1};
  s.push_back({"all", c});
  return s;
}

std::vector<float> signal() {
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> x(kBlockSamples * 50);
  for (auto& v : x) v = d(rng);
  return x;
}

// Effect path: block in, playback fed every block (as a call would), capture processed in place.
double time_effect(const ApmConfig& config, const std::vector<float>& x, int blocks) {
  ApmEffect effect(48000, true, ApmSettings::from_config(config));
  std::optional<AudioBlock> slot(AudioBlock{});
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < blocks; ++b) {
    const float* src = x.data() + (static_cast<std::size_t>(b) % 50) * kBlockSamples;
    (void)effect.push_playback(std::span<const float>(src, kBlockSamples));  // whole frames: never refused
    std::copy(src, src + kBlockSamples, slot->samples.begin());
    effect.process(slot);
    benchmark::DoNotOptimize(slot->samples[0]);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / blocks;
}

// Raw library: the same instance configuration, deinterleaved buffers prepared outside the timing.
double time_raw(const ApmConfig& config, const std::vector<float>& x, int blocks) {
  ApmProcessor processor(ApmSettings::from_config(config));
  auto& apm = processor.library();
  const webrtc::StreamConfig stream(48000, 2);
  std::vector<std::vector<float>> left(50 * 2, std::vector<float>(480)), right(50 * 2, std::vector<float>(480));
  for (std::size_t f = 0; f < 100; ++f)
    for (std::size_t i = 0; i < 480; ++i) {
      left[f][i] = x[f * 960 + 2 * i];
      right[f][i] = x[f * 960 + 2 * i + 1];
    }
  std::vector<float> l(480), r(480);
  const auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < blocks; ++b) {
    for (int half = 0; half < 2; ++half) {
      const std::size_t f = (static_cast<std::size_t>(b) % 50) * 2 + static_cast<std::size_t>(half);
      std::copy(left[f].begin(), left[f].end(), l.begin());
      std::copy(right[f].begin(), right[f].end(), r.begin());
      float* bufs[2] = {l.data(), r.data()};
      apm.ProcessReverseStream(bufs, stream, stream, bufs);
      std::copy(left[f].begin(), left[f].end(), l.begin());
      std::copy(right[f].begin(), right[f].end(), r.begin());
      apm.set_stream_delay_ms(0);
      apm.ProcessStream(bufs, stream, stream, bufs);
      benchmark::DoNotOptimize(l[0]);
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / blocks;
}

void BM_ApmEffectBlock(benchmark::State& state) {
  const auto all = settings();
  const auto& s = all[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  ApmEffect effect(48000, true, ApmSettings::from_config(s.config));
  const auto x = signal();
  std::optional<AudioBlock> slot(AudioBlock{});
  std::size_t b = 0;
  for (auto _ : state) {
    const float* src = x.data() + (b++ % 50) * kBlockSamples;
    (void)effect.push_playback(std::span<const float>(src, kBlockSamples));  // whole frames: never refused
    std::copy(src, src + kBlockSamples, slot->samples.begin());
    effect.process(slot);
    benchmark::DoNotOptimize(slot->samples[0]);
  }
}
BENCHMARK(BM_ApmEffectBlock)->DenseRange(0, 8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto x = signal();
  const int blocks = 400;
  std::printf("\n%-14s %12s %12s %8s %10s %8s\n", "setting", "effect_us", "library_us", "ratio", "v0.3_us",
              "vs_v0.3");
  for (const auto& s : settings()) {
    time_effect(s.config, x, 50);  // warm up
    // Best of five interleaved runs each: the machine is shared, and the best run is the one least
    // disturbed.
    double e = 1e30, r = 1e30;
    for (int round = 0; round < 5; ++round) {
      e = std::min(e, time_effect(s.config, x, blocks));
      r = std::min(r, time_raw(s.config, x, blocks));
    }
    const double old = old_figure(s.name);
    std::printf("%-14s %12.1f %12.1f %8.3f %10.1f %8.3f\n", s.name, e, r, e / r, old, old > 0 ? e / old : 0.0);
  }
  std::printf("(ratio: effect over library, target <= 1.1; vs_v0.3: effect now over the effect on 0.3)\n");
  return 0;
}
