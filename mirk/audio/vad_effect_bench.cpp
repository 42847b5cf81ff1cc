// Time of the voice-activity effect per 20 ms block: detector only, volume gate only, both.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "mirk/audio/vad_effect.hpp"

namespace {

using namespace mirk::audio;

// Builds one second of test audio (50 blocks), then feeds one copied block per iteration through
// process with a reused slot.
void run(benchmark::State& state, VadProcessorConfig config) {
  VadProcessor vad(config);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> signal(kBlockSamples * 50);
  for (std::size_t i = 0; i < signal.size(); i += 2) {
    // Integer division gives the frame index, so both samples of a frame share one time in seconds
    // at 48000 Hz.
    const double t = static_cast<double>(i / 2) / 48000.0;
    float v = 0;
    // A 130 Hz tone with eight harmonics at 0.1/h, plus Gaussian noise with deviation 0.01,
    // identical in both channels.
    for (int h = 1; h <= 8; ++h) v += static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 130.0 * h * t) / h);
    signal[i] = signal[i + 1] = v + noise(rng);
  }
  std::size_t b = 0;
  std::optional<AudioBlock> slot;
  for (auto _ : state) {
    AudioBlock block;
    const float* src = signal.data() + (b++ % 50) * kBlockSamples;
    std::copy(src, src + kBlockSamples, block.samples.begin());
    slot.emplace(std::move(block));
    vad.process(slot);
    benchmark::DoNotOptimize(slot);
  }
  // kIsRate divides by elapsed seconds and kInvert flips the result, giving
  // seconds/(iterations*1e-6), which is microseconds per block.
  state.counters["us_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VadEffectDetector(benchmark::State& s) { run(s, VadProcessorConfig{}); }
void BM_VadEffectGate(benchmark::State& s) {
  // Gate only: it turns on at -40 dB and turns off below -50 dB.
  run(s, VadProcessorConfig{std::nullopt, SensitivityRange{-40.0f, -50.0f}});
}
void BM_VadEffectBoth(benchmark::State& s) {
  run(s, VadProcessorConfig{SensitivityRange{}, SensitivityRange{-40.0f, -50.0f}});
}

}  // namespace

BENCHMARK(BM_VadEffectDetector);
BENCHMARK(BM_VadEffectGate);
BENCHMARK(BM_VadEffectBoth);
BENCHMARK_MAIN();
