// Cost per 20 ms block of the Opus codec the module links (built from source, cmake/Opus.cmake) against two
// anchors in one process: Debian 12's own libopus 1.3.1 (libopus.so.0 of the package libopus0), what the
// system offers; and, when JORV_BENCH_OPUS_PLAIN names it, a shared libopus of the same source built with
// opus's own defaults (bench/bench_opus.py builds one), which shows what our build itself adds.
//
// Both run the wrapper's calls and settings (mirk/audio/opus.cpp): a 48 kHz stereo encoder for voice over
// IP at 32 kbit/s, constant bitrate, in-band redundancy, 15 % expected loss, voice signal; each library
// answers the redundancy request as it does in the module (1.5 takes mode 2, 1.3 falls back to 1). The
// input is mono voice on both channels, as the encoder front makes it: the 48 kHz mono 32-bit float file
// named by JORV_BENCH_SPEECH (bench/bench_opus.py makes one with espeak-ng), else three tones. Decoders of
// both libraries decode the same packets, from the linked encoder.
//
// Two copies of libopus cannot be linked into one program: each anchor is loaded with dlmopen into a
// link-map namespace of its own, where its symbols neither clash with nor stand in for the linked copy's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <opus.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The libopus entry points the wrapper calls, from one library.
struct Codec {
  decltype(&opus_get_version_string) version = nullptr;
  decltype(&opus_encoder_create) encoder_create = nullptr;
  decltype(&opus_encoder_ctl) encoder_ctl = nullptr;
  decltype(&opus_encode_float) encode_float = nullptr;
  decltype(&opus_encoder_destroy) encoder_destroy = nullptr;
  decltype(&opus_decoder_create) decoder_create = nullptr;
  decltype(&opus_decode_float) decode_float = nullptr;
  decltype(&opus_decoder_destroy) decoder_destroy = nullptr;
};

const Codec& linked() {
  static const Codec codec{opus_get_version_string, opus_encoder_create, opus_encoder_ctl,  opus_encode_float,
                           opus_encoder_destroy,    opus_decoder_create, opus_decode_float, opus_decoder_destroy};
  return codec;
}

template <class F>
void bind(void* library, const char* path, const char* name, F& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "opus_bench: %s not found in %s\n", name, path);
    std::exit(1);
  }
  out = reinterpret_cast<F>(symbol);
}

// A libopus loaded beside the linked one; the program stops when it cannot be loaded.
Codec load(const char* path, const char* what) {
  void* library = dlmopen(LM_ID_NEWLM, path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "opus_bench: cannot load %s (%s): %s\n", what, path, dlerror());
    std::exit(1);
  }
  Codec c;
  bind(library, path, "opus_get_version_string", c.version);
  bind(library, path, "opus_encoder_create", c.encoder_create);
  bind(library, path, "opus_encoder_ctl", c.encoder_ctl);
  bind(library, path, "opus_encode_float", c.encode_float);
  bind(library, path, "opus_encoder_destroy", c.encoder_destroy);
  bind(library, path, "opus_decoder_create", c.decoder_create);
  bind(library, path, "opus_decode_float", c.decode_float);
  bind(library, path, "opus_decoder_destroy", c.decoder_destroy);
  return c;
}

// Debian 12's libopus (scripts/setup installs libopus0).
const Codec& debian12() {
  static const Codec codec = load("libopus.so.0", "Debian 12's libopus");
  return codec;
}

// The same libopus source as the linked copy, built as a plain shared library (JORV_BENCH_OPUS_PLAIN).
const Codec& plain() {
  static const Codec codec = load(std::getenv("JORV_BENCH_OPUS_PLAIN"), "the plain build of libopus");
  return codec;
}

constexpr int kFrames = 960;  // 20 ms at 48 kHz, per channel

// 48 kHz stereo blocks (the mono input on both channels), whole 20 ms blocks only.
const std::vector<std::vector<float>>& blocks() {
  static const std::vector<std::vector<float>> out = [] {
    std::vector<float> mono;
    if (const char* path = std::getenv("JORV_BENCH_SPEECH")) {
      std::ifstream in(path, std::ios::binary);
      float v = 0;
      while (in.read(reinterpret_cast<char*>(&v), sizeof v)) mono.push_back(v);
      if (mono.size() < kFrames) {
        std::fprintf(stderr, "opus_bench: %s holds less than one block\n", path);
        std::exit(1);
      }
    } else {
      for (int i = 0; i < 48000; ++i) {
        double t = i / 48000.0;
        mono.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1330 * t) +
                                          0.02 * std::sin(2 * M_PI * 3210 * t)));
      }
    }
    std::vector<std::vector<float>> b;
    for (std::size_t start = 0; start + kFrames <= mono.size(); start += kFrames) {
      std::vector<float> block(2 * kFrames);
      for (std::size_t i = 0; i < kFrames; ++i) block[2 * i] = block[2 * i + 1] = mono[start + i];
      b.push_back(std::move(block));
    }
    return b;
  }();
  return out;
}

// An encoder set up as the wrapper sets up its voice encoder.
OpusEncoder* voice_encoder(const Codec& c) {
  int err = 0;
  OpusEncoder* enc = c.encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  if (enc == nullptr || err != OPUS_OK) std::exit(1);
  if (c.encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) < 0) c.encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  c.encoder_ctl(enc, OPUS_SET_VBR(0));
  c.encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  c.encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  c.encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  c.encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  return enc;
}

// The packets of every block, from the linked encoder: what the decoders of both libraries decode.
const std::vector<std::vector<unsigned char>>& packets() {
  static const std::vector<std::vector<unsigned char>> out = [] {
    OpusEncoder* enc = voice_encoder(linked());
    std::vector<std::vector<unsigned char>> p;
    unsigned char packet[1270];
    for (const auto& b : blocks()) {
      opus_int32 n = opus_encode_float(enc, b.data(), kFrames, packet, sizeof packet);
      if (n < 0) std::exit(1);
      p.emplace_back(packet, packet + n);
    }
    opus_encoder_destroy(enc);
    return p;
  }();
  return out;
}

void encode(benchmark::State& state, const Codec& (*codec)()) {
  const Codec& c = codec();
  OpusEncoder* enc = voice_encoder(c);
  const auto& in = blocks();
  unsigned char packet[1270];
  std::size_t b = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.encode_float(enc, in[b % in.size()].data(), kFrames, packet, sizeof packet));
    ++b;
  }
  state.SetLabel(c.version());
  c.encoder_destroy(enc);
}

// One block per iteration, as the wrapper decodes: a packet, or for every `loss_every`-th slot a loss
// recovered from the next packet's redundancy.
void decode(benchmark::State& state, const Codec& (*codec)(), std::size_t loss_every) {
  const Codec& c = codec();
  int err = 0;
  OpusDecoder* dec = c.decoder_create(48000, 2, &err);
  if (dec == nullptr || err != OPUS_OK) std::exit(1);
  const auto& in = packets();
  std::vector<float> block(2 * kFrames);
  std::size_t b = 0;
  for (auto _ : state) {
    const bool lost = loss_every != 0 && b % loss_every == loss_every - 1;
    const auto& p = in[(lost ? b + 1 : b) % in.size()];
    benchmark::DoNotOptimize(
        c.decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), block.data(), kFrames, lost ? 1 : 0));
    ++b;
  }
  state.SetLabel(c.version());
  c.decoder_destroy(dec);
}

BENCHMARK_CAPTURE(encode, linked, linked);
BENCHMARK_CAPTURE(encode, debian12, debian12);
BENCHMARK_CAPTURE(decode, linked, linked, 0);
BENCHMARK_CAPTURE(decode, debian12, debian12, 0);
BENCHMARK_CAPTURE(decode, loss10_linked, linked, 10);
BENCHMARK_CAPTURE(decode, loss10_debian12, debian12, 10);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("JORV_BENCH_OPUS_PLAIN") != nullptr) {
    benchmark::RegisterBenchmark("encode/plain", [](benchmark::State& s) { encode(s, plain); });
    benchmark::RegisterBenchmark("decode/plain", [](benchmark::State& s) { decode(s, plain, 0); });
    benchmark::RegisterBenchmark("decode/loss10_plain", [](benchmark::State& s) { decode(s, plain, 10); });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
