// Time per 10 ms hop of the three networks (one streaming step each), of the whole enhancer and of its
// spectrum (analysis and synthesis) alone.
// bench/bench_enhancer.py runs this next to onnxruntime on the same graphs and prints the ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "speech_enhancer/model.hpp"

namespace {

std::shared_ptr<const enhancer::nn::Plan> plan(const std::vector<uint8_t>& bytes, const char* name) {
  auto g = enhancer::nn::read_onnx(bytes);
  if (!g.ok()) throw std::runtime_error(g.error());
  auto p = enhancer::nn::compile(*g, name);
  if (!p.ok()) throw std::runtime_error(p.error());
  return *p;
}

void network_step(benchmark::State& st, int which) {
  auto archive = enhancer::DfArchive::load_embedded();
  const std::vector<uint8_t>* bytes[3] = {&archive.enc, &archive.erb_dec, &archive.df_dec};
  const char* names[3] = {"enc", "erb_dec", "df_dec"};
  enhancer::nn::RunState rs(plan(*bytes[which], names[which]));
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.0f, 0.5f);
  std::vector<std::vector<float>> data;
  for (const auto& port : rs.plan().inputs()) {
    data.emplace_back(port.size);
    for (auto& v : data.back()) v = std::fabs(nd(rng));
  }
  std::vector<std::span<const float>> spans(data.begin(), data.end());
  for (auto _ : st) {
    auto r = rs.step(spans);
    benchmark::DoNotOptimize(r);
  }
  st.SetLabel("per hop");
}

// The whole enhancer with thresholds that run both decoders on every hop: the worst case per hop.
void whole_enhancer(benchmark::State& st) {
  enhancer::DfRunParams params;
  params.min_lsnr_db = -100.0f;
  params.max_lsnr_erb_db = 100.0f;
  params.max_lsnr_df_db = 100.0f;
  auto m = enhancer::DfModel::create(enhancer::DfArchive::load_embedded(), params);
  if (!m.ok()) throw std::runtime_error(m.error());
  enhancer::DfModel model = std::move(m).value();
  // Speech-like input: a tone with a syllable envelope in noise, so every stage runs on most hops.
  std::mt19937 rng(2);
  std::normal_distribution<float> nd(0.0f, 0.03f);
  std::vector<float> x(480 * 500), y(480);
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = 0.3f * std::sin(6.2831853f * 190.0f * n / 48000.0f) * std::fabs(std::sin(6.2831853f * 2.5f * n / 48000.0f)) + nd(rng);
  size_t hop = 0;
  for (auto _ : st) {
    auto r = model.process_frame(std::span<const float>(x.data() + (hop % 500) * 480, 480), y);
    benchmark::DoNotOptimize(r);
    ++hop;
  }
  st.SetLabel("per hop");
}

// The short-time spectrum alone: one hop's analysis and synthesis, a 960-point real transform each way.
void spectrum_hop(benchmark::State& st) {
  enhancer::DfChannelState state(48000, 960, 480, 32, 2);
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.1f);
  std::vector<float> x(480 * 64), spectrum(2 * 481), y(480);
  for (auto& v : x) v = nd(rng);
  size_t hop = 0;
  for (auto _ : st) {
    state.analysis(std::span<const float>(x.data() + (hop % 64) * 480, 480), spectrum);
    state.synthesis(spectrum, y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
    ++hop;
  }
  st.SetLabel("per hop");
}

BENCHMARK_CAPTURE(network_step, enc, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(network_step, erb_dec, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(network_step, df_dec, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(whole_enhancer)->Unit(benchmark::kMicrosecond);
BENCHMARK(spectrum_hop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
