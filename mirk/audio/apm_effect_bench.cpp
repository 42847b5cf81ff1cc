// Time of the audio-processing effect per 20 ms block for each setting, against its anchor measured in the
// same run: the raw library calls (two ProcessReverseStream and two ProcessStream calls on buffers
// de-interleaved beforehand), with the same configuration. CPU time of this thread, rounds of the two
// interleaved; the table gives medians and ranges.
#include <benchmark/benchmark.h>

#include <algorithm>
#include "modules/audio_processing/include/audio_processing.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "base/log.hpp"
#include "mirk/audio/apm_effect.hpp"

namespace {

using namespace mirk::audio;

// Pairs a table label with the configuration that both timing paths build their processor from.
struct Setting {
  const char* name;
  ApmConfig config;
};

// CPU time of the calling thread, in microseconds: on a shared machine, time spent waiting for a
// processor is not charged to either side.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds and nanoseconds are folded into microseconds, e.g. 2 s and 500000 ns give 2000500 us.
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Takes the vector by value, so sorting leaves the caller's samples in their recorded order; with
// an odd count it returns the middle element (seven rounds give v[3]), with an even count the mean
// of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The order of these nine settings is the benchmark's index: DenseRange(0, 8) at registration
// selects entries 0 through 8 by position.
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
  // Only the controller version changes here, so agc_v2 differs from agc_v1 in nothing else.
  c.gain_controller_version = GainControllerVersion::V2;
  s.push_back({"agc_v2", c});
  c = ApmConfig{true, true, true, NoiseSuppressionLevel::High, GainControllerVersion::V1};
  s.push_back({"all", c});
  return s;
}

std::vector<float> signal() {
  // A fixed seed makes every run and both timing paths see identical samples.
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 0.05f);
  // Holds 50 blocks, which the timing loops cycle through with b % 50.
  std::vector<float> x(kBlockSamples * 50);
  for (auto& v : x) v = d(rng);
  return x;
}

// Effect path: block in, playback fed every block (as a call would), capture processed in place.
double time_effect(const ApmConfig& config, const std::vector<float>& x, int blocks) {
  ApmEffect effect(48000, true, ApmSettings::from_config(config));
  std::optional<AudioBlock> slot(AudioBlock{});
  const double start = thread_cpu_us();
  for (int b = 0; b < blocks; ++b) {
    // Block b reuses block b % 50, so any number of blocks reads inside the 50-block signal.
    const float* src = x.data() + (static_cast<std::size_t>(b) % 50) * kBlockSamples;
    effect.push_playback(std::span<const float>(src, kBlockSamples));
    std::copy(src, src + kBlockSamples, slot->samples.begin());
    effect.process(slot);
    benchmark::DoNotOptimize(slot->samples[0]);
  }
  // The average CPU time of one 20 ms block.
  return (thread_cpu_us() - start) / blocks;
}

// Raw library: the same instance configuration, deinterleaved buffers prepared outside the timing.
double time_raw(const ApmConfig& config, const std::vector<float>& x, int blocks) {
  ApmProcessor processor(ApmSettings::from_config(config));
  auto& apm = processor.library();
  const webrtc::StreamConfig stream(48000, 2);
  // Each 20 ms block is two 10 ms frames of 960 interleaved samples, giving 100 frames. Frame f,
  // sample i comes from x[f * 960 + 2 * i] for the left channel and the next index for the right,
  // e.g. f = 3, i = 2 reads x[2884] and x[2885].
  std::vector<std::vector<float>> left(50 * 2, std::vector<float>(480)), right(50 * 2, std::vector<float>(480));
  for (std::size_t f = 0; f < 100; ++f)
    for (std::size_t i = 0; i < 480; ++i) {
      left[f][i] = x[f * 960 + 2 * i];
      right[f][i] = x[f * 960 + 2 * i + 1];
    }
  std::vector<float> l(480), r(480);
  const double start = thread_cpu_us();
  for (int b = 0; b < blocks; ++b) {
    for (int half = 0; half < 2; ++half) {
      // Frame index for half h of block b, e.g. b = 53, h = 1 gives frame 7.
      const std::size_t f = (static_cast<std::size_t>(b) % 50) * 2 + static_cast<std::size_t>(half);
      std::copy(left[f].begin(), left[f].end(), l.begin());
      std::copy(right[f].begin(), right[f].end(), r.begin());
      float* bufs[2] = {l.data(), r.data()};
      apm.ProcessReverseStream(bufs, stream, stream, bufs);
      // The reverse call writes its output into the same buffers, so they are refilled to give the
      // capture call the original frame.
      std::copy(left[f].begin(), left[f].end(), l.begin());
      std::copy(right[f].begin(), right[f].end(), r.begin());
      // The delay is passed before every capture call, as the processor wrapper does, so both
      // sides do the same work.
      apm.set_stream_delay_ms(0);
      apm.ProcessStream(bufs, stream, stream, bufs);
      benchmark::DoNotOptimize(l[0]);
    }
  }
  return (thread_cpu_us() - start) / blocks;
}

void BM_ApmEffectBlock(benchmark::State& state) {
  const auto all = settings();
  // The range value 0..8 picks one of the nine settings.
  const auto& s = all[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(s.name);
  ApmEffect effect(48000, true, ApmSettings::from_config(s.config));
  const auto x = signal();
  std::optional<AudioBlock> slot(AudioBlock{});
  std::size_t b = 0;
  for (auto _ : state) {
    const float* src = x.data() + (b++ % 50) * kBlockSamples;
    effect.push_playback(std::span<const float>(src, kBlockSamples));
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
  const int rounds = 7;
  std::printf(
      "\nCPU us per 20 ms block, median [least-most] of %d rounds; anchor: the raw library calls with the\n"
      "same configuration, measured in the same rounds (which side goes first alternates)\n",
      rounds);
  std::printf("%-14s %24s %24s %22s\n", "setting", "effect_us", "library_us", "effect/library");
  for (const auto& s : settings()) {
    // Fifty untimed blocks on each path before the timed rounds; their results are discarded.
    time_effect(s.config, x, 50);  // warm up
    time_raw(s.config, x, 50);
    std::vector<double> e, r, q;
    for (int round = 0; round < rounds; ++round) {
      double te = 0, tr = 0;
      // Alternating which path runs first keeps a first-run advantage from landing on one side in
      // every round.
      if (round % 2 == 0) {
        te = time_effect(s.config, x, blocks);
        tr = time_raw(s.config, x, blocks);
      } else {
        tr = time_raw(s.config, x, blocks);
        te = time_effect(s.config, x, blocks);
      }
      e.push_back(te);
      r.push_back(tr);
      // The ratio is taken within one round, so the printed figure is the median of per-round
      // ratios, not the ratio of the two medians.
      q.push_back(te / tr);
    }
    // Least and most of each column, printed as the range beside its median.
    const auto [emin, emax] = std::minmax_element(e.begin(), e.end());
    const auto [rmin, rmax] = std::minmax_element(r.begin(), r.end());
    const auto [qmin, qmax] = std::minmax_element(q.begin(), q.end());
    std::printf("%-14s %8.1f [%6.1f-%6.1f] %8.1f [%6.1f-%6.1f] %6.3f [%5.3f-%5.3f]\n", s.name, median(e), *emin, *emax,
                median(r), *rmin, *rmax, median(q), *qmin, *qmax);
  }
  std::printf("(effect/library: the median of the per-round ratios; target <= 1.1)\n");
  return 0;
}
