// Time of the detector per 10 ms frame (features + pitch + network), on voiced and on silent input, and of
// its spectrum (the real transform) alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "voice_activity_detector/fft.hpp"
#include "voice_activity_detector/vad.hpp"

namespace {

std::vector<float> test_signal(bool voiced) {
  // The buffer is one second at 48000 Hz. The fixed seed makes every run see the same samples.
  std::vector<float> s(48000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 300.0f);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    double v = 0;
    if (voiced)
      for (int h = 1; h <= 10; ++h) v += 4000.0 * std::sin(2 * std::numbers::pi * 140.0 * h * t) / h;
    s[i] = static_cast<float>(v) + (voiced ? noise(rng) : 0.0f);
  }
  return s;
}

void run(benchmark::State& state, bool voiced) {
  const auto signal = test_signal(voiced);
  vad::RnnVad detector;
  std::size_t pos = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.process_frame(std::span<const float>(signal.data() + pos, vad::kFrameSize)));
    // The modulus 48000 - 480 keeps each 480-sample frame inside the signal.
    pos = (pos + vad::kFrameSize) % (signal.size() - vad::kFrameSize);
  }
  // The value is iterations * 1e-6, divided by elapsed time and then inverted, which gives
  // microseconds per frame.
  state.counters["us_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The frame's spectrum alone: the 960-point real transform of the windowed frame.
void BM_RealTransform(benchmark::State& state) {
  const auto signal = test_signal(true);
  vad::RealTransform transform;
  std::vector<vad::Complex> out(vad::kFreqSize);
  std::size_t pos = 0;
  for (auto _ : state) {
    transform.forward(std::span<const float>(signal.data() + pos, vad::kWindowSize), out);
    benchmark::DoNotOptimize(out.data());
    // This makes the writes to out count as observed, so the transform cannot be dropped.
    benchmark::ClobberMemory();
    // The window here is 960 samples, so the modulus leaves room for it.
    pos = (pos + vad::kFrameSize) % (signal.size() - vad::kWindowSize);
  }
}

void BM_DetectorVoicedFrame(benchmark::State& state) { run(state, true); }
void BM_DetectorSilentFrame(benchmark::State& state) { run(state, false); }

}  // namespace

BENCHMARK(BM_DetectorVoicedFrame);
BENCHMARK(BM_DetectorSilentFrame);
BENCHMARK(BM_RealTransform);
BENCHMARK_MAIN();
