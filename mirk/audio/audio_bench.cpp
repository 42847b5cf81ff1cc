// Cost per 20 ms block of the raw libraries (the anchors) and of the encoder and decoder fronts.
//
// Anchors: opus_encode_float / opus_decode_float on one 20 ms stereo block, plus, for 44.1 kHz, one
// src_process call converting a block's worth of caller samples. The fronts run the same work through
// AudioEncoder::push + pop and AudioDecoder::push + pop.
#include <benchmark/benchmark.h>
#include <opus.h>
#include <samplerate.h>

#include <cmath>
#include <random>
#include <vector>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/audio/pipeline/decoder.hpp"
#include "mirk/audio/pipeline/encoder.hpp"

namespace {

using namespace mirk::audio;

// Caller samples for `blocks` blocks at `rate`, the same on every channel: three tones (bench_audio.py
// builds the same signal, so the Python figures compare with these).
std::vector<float> signal(std::uint32_t rate, int channels, int blocks) {
  const std::size_t frames = static_cast<std::size_t>(rate) / 50 * static_cast<std::size_t>(blocks);
  std::vector<float> v(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    double t = double(i) / double(rate);
    auto s = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1330 * t) +
                                0.02 * std::sin(2 * M_PI * 3210 * t));
    for (int c = 0; c < channels; ++c) v[i * std::size_t(channels) + std::size_t(c)] = s;
  }
  return v;
}

constexpr int kBlocks = 50;

void raw_encode(benchmark::State& state, std::uint32_t rate, int channels) {
  // The same settings as the front: VoIP/voice for mono, audio/music for stereo, constant bitrate, FEC.
  const bool voip = channels == 1;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
  if (opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(2)) < 0) opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(voip ? 32000 : 128000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC));
  SRC_STATE* src = rate != 48000 ? src_new(SRC_SINC_MEDIUM_QUALITY, channels, &err) : nullptr;
  auto in = signal(rate, channels, kBlocks);
  const std::size_t per_block = in.size() / kBlocks;
  std::vector<float> converted(1920 * 2), block(1920);
  unsigned char packet[1270];
  std::size_t b = 0;
  for (auto _ : state) {
    const float* src_in = in.data() + (b % kBlocks) * per_block;
    std::size_t frames = per_block / std::size_t(channels);
    const float* mono_or_stereo = src_in;
    if (src) {
      SRC_DATA d{};
      d.data_in = src_in;
      d.input_frames = long(frames);
      d.data_out = converted.data();
      d.output_frames = long(converted.size() / std::size_t(channels));
      d.src_ratio = 48000.0 / rate;
      src_process(src, &d);
      mono_or_stereo = converted.data();
    }
    for (std::size_t i = 0; i < 960; ++i) {
      block[2 * i] = mono_or_stereo[i * std::size_t(channels)];
      block[2 * i + 1] = mono_or_stereo[i * std::size_t(channels) + std::size_t(channels - 1)];
    }
    benchmark::DoNotOptimize(opus_encode_float(enc, block.data(), 960, packet, 1270));
    ++b;
  }
  if (src) src_delete(src);
  opus_encoder_destroy(enc);
}

void front_encode(benchmark::State& state, std::uint32_t rate, bool stereo) {
  AudioEncoderConfig config = stereo ? AudioEncoderConfig::music_stereo(rate) : AudioEncoderConfig::voice_mono(rate);
  auto enc = AudioEncoder::create(0, config).value();
  auto in = signal(rate, stereo ? 2 : 1, kBlocks);
  const std::size_t per_block = in.size() / kBlocks;
  std::vector<std::uint8_t> out(AudioEncoder::kDatagramBuffer);
  std::size_t b = 0;
  for (auto _ : state) {
    (void)enc.push(
        std::span<const float>(in).subspan((b % kBlocks) * per_block, per_block));  // whole frames: never refused
    while (enc.pop(out).value()) {
    }
    ++b;
  }
}

// Datagrams of kBlocks voiced blocks, in order.
std::vector<std::vector<std::uint8_t>> datagrams() {
  auto enc = AudioEncoder::create(0, AudioEncoderConfig::voice_mono(48000)).value();
  auto in = signal(48000, 1, kBlocks);
  (void)enc.push(in);  // whole frames: never refused
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(AudioEncoder::kDatagramBuffer);
  while (auto n = enc.pop(buf).value()) out.emplace_back(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  return out;
}

void raw_decode(benchmark::State& state, std::uint32_t rate, int channels) {
  int err = 0;
  // The very packets the decoder front receives.
  std::vector<std::vector<unsigned char>> packets;
  for (const auto& g : datagrams()) {
    auto d = brenn::common::datagram::decode_datagram(std::span<const std::uint8_t>(g).subspan(1)).value();
    const auto& payload = std::get<brenn::common::datagram::Voice>(d).frame.payload;
    packets.emplace_back(payload.begin(), payload.end());
  }
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  SRC_STATE* src = rate != 48000 ? src_new(SRC_SINC_MEDIUM_QUALITY, channels, &err) : nullptr;
  std::vector<float> block(1920), out(1920 * 2);
  std::size_t b = 0;
  for (auto _ : state) {
    const auto& p = packets[b % kBlocks];
    benchmark::DoNotOptimize(opus_decode_float(dec, p.data(), opus_int32(p.size()), block.data(), 960, 0));
    if (src) {
      SRC_DATA d{};
      d.data_in = block.data();
      d.input_frames = 960;
      d.data_out = out.data();
      d.output_frames = long(out.size() / std::size_t(channels));
      d.src_ratio = rate / 48000.0;
      src_process(src, &d);
    }
    ++b;
  }
  if (src) src_delete(src);
  opus_decoder_destroy(dec);
}

void front_decode(benchmark::State& state, double loss) {
  auto grams = datagrams();
  std::optional<AudioDecoder> dec;
  dec.emplace(AudioDecoder::create(48000, false, std::nullopt).value());
  std::vector<float> out(960);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  // Rewrite timestamps so that the stream runs on forever: cycle the datagrams but keep pushing in order.
  std::size_t b = 0;
  for (auto _ : state) {
    const auto& g = grams[b % grams.size()];
    if (b % grams.size() == 0 && b != 0) {
      state.PauseTiming();
      dec.reset();
      dec.emplace(AudioDecoder::create(48000, false, std::nullopt).value());
      state.ResumeTiming();
    }
    if (u(rng) >= loss) (void)dec->push(g);
    benchmark::DoNotOptimize(dec->pop(out).value());
    ++b;
  }
}

BENCHMARK_CAPTURE(raw_encode, anchor_48k_mono, 48000, 1);
BENCHMARK_CAPTURE(front_encode, encoder_48k_mono, 48000, false);
BENCHMARK_CAPTURE(raw_encode, anchor_44k1_stereo, 44100, 2);
BENCHMARK_CAPTURE(front_encode, encoder_44k1_stereo, 44100, true);
BENCHMARK_CAPTURE(raw_decode, anchor_decode_48k_mono, 48000, 1);
BENCHMARK_CAPTURE(front_decode, decoder_48k_mono_loss0, 0.0);
BENCHMARK_CAPTURE(front_decode, decoder_48k_mono_loss10, 0.1);

}  // namespace

BENCHMARK_MAIN();
