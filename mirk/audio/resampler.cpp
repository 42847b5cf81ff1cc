#include "mirk/audio/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace mirk::audio {

using base::Err;

namespace {
constexpr std::string_view kTarget = "mirk::audio::resampler";
}

void Resampler::Free::operator()(SRC_STATE* s) const { src_delete(s); }

Resampler::Resampler(std::uint32_t channels, double ratio, bool convert) : channels_(channels), ratio_(ratio) {
  if (convert) {
    int error = 0;
    state_.reset(src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error));
    if (!state_) base::panic(std::string("failed to create resampler: ") + src_strerror(error));
  }
}

base::Result<Resampler::Progress, std::string> Resampler::process(std::span<const float> input,
                                                                  std::span<float> output) {
  if (!state_) {
    // Whole frames only, so that stereo channels keep their places.
    std::size_t n = std::min(input.size(), output.size()) / channels_ * channels_;
    std::memcpy(output.data(), input.data(), n * sizeof(float));
    return Progress{n, n};
  }
  static const float kNoInput = 0.0f;
  SRC_DATA data{};
  data.data_in = input.empty() ? &kNoInput : input.data();
  data.data_out = output.data();
  data.input_frames = static_cast<long>(input.size() / channels_);
  data.output_frames = static_cast<long>(output.size() / channels_);
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  int rc = src_process(state_.get(), &data);
  if (rc != 0) return Err{std::string(src_strerror(rc))};
  return Progress{static_cast<std::size_t>(data.input_frames_used) * channels_,
                  static_cast<std::size_t>(data.output_frames_gen) * channels_};
}

Ingress::Ingress(std::uint32_t sample_rate, bool stereo)
    : resampler_(stereo ? 2 : 1, 48000.0 / static_cast<double>(sample_rate), sample_rate != kSampleRate),
      fill_(stereo ? 0 : kBlockFrames),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  base::log(kTarget, base::Level::Debug,
            "creating ingress resampler with " + std::to_string(sample_rate) +
                " Hz (stereo: " + (stereo ? "true" : "false") + ")");
}

std::optional<AudioBlock> Ingress::push(std::span<const float>& input) {
  // libsamplerate takes in all the input it is given and hands out only what fits, keeping the rest; with
  // a converter an empty input still drains that backlog into the block.
  if (input.empty() && !resampler_.converts()) return std::nullopt;
  auto out = std::span<float>(block_.samples).subspan(fill_);
  auto progress = resampler_.process(input, out);
  if (!progress.ok()) return std::nullopt;  // the caller stops here: the rest of this push is dropped
  input = input.subspan(progress->consumed);
  // A NaN or infinite sample, or a finite one millions of times full scale, leaves the Opus encoder's
  // state broken for the rest of the stream. What enters the pipeline is finite and bounded: non-finite
  // samples become silence, huge ones are clipped. (The converter's own window forgets such a sample once
  // it has slid past, so cleaning its output is enough.)
  for (float& s : out.first(progress->produced)) s = std::isfinite(s) ? std::clamp(s, -kMaxSample, kMaxSample) : 0.0f;
  fill_ += progress->produced;
  if (fill_ < kBlockSamples) return std::nullopt;
  if (!stereo_) {
    float* s = block_.data();
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      float m = s[kBlockFrames + i] * kUpmix;
      s[2 * i] = m;
      s[2 * i + 1] = m;
    }
  }
  AudioBlock done = std::move(block_);
  block_ = AudioBlock();
  fill_ = start_fill();
  return done;
}

base::Result<base::Unit, std::string> Ingress::push_all(std::span<const float> input,
                                                        const std::function<void(AudioBlock)>& on_block) {
  if (stereo_ && input.size() % 2 != 0)
    return Err{"stereo input needs an even number of samples, got " + std::to_string(input.size())};
  while (auto block = push(input)) on_block(std::move(*block));
  return base::Unit{};
}

Egress::Egress(std::uint32_t sample_rate, bool stereo)
    : resampler_(stereo ? 2 : 1, static_cast<double>(sample_rate) / 48000.0, sample_rate != kSampleRate),
      sample_rate_(sample_rate),
      stereo_(stereo) {
  base::log(kTarget, base::Level::Debug,
            "creating egress resampler with " + std::to_string(sample_rate) +
                " Hz (stereo: " + (stereo ? "true" : "false") + ")");
}

base::Result<std::size_t, std::string> Egress::drain(std::span<float> out) {
  auto in = std::span<const float>(buffered_->samples).subspan(buffered_pos_, buffered_len_ - buffered_pos_);
  auto progress = resampler_.process(in, out);
  if (!progress.ok()) {
    buffered_.reset();
    return Err{std::move(progress).error()};
  }
  buffered_pos_ += progress->consumed;
  if (buffered_pos_ >= buffered_len_) buffered_.reset();
  return progress->produced;
}

base::Result<bool, std::string> Egress::pull(std::span<float> out, const NextBlock& next_block) {
  if (out.empty()) return true;
  if (stereo_ && out.size() % 2 != 0) return Err{std::string("stereo output needs whole frames")};
  bool silent = true;
  if (buffered_) {
    silent = last_silent_;
    auto produced = drain(out);
    if (!produced.ok()) return Err{std::move(produced).error()};
    out = out.subspan(*produced);
  }
  if (!out.empty() && resampler_.converts()) {
    // What the converter still holds of the last block comes before any new block.
    auto progress = resampler_.process({}, out);
    if (!progress.ok()) return Err{std::move(progress).error()};
    if (progress->produced > 0) silent = silent && last_silent_;
    out = out.subspan(progress->produced);
  }
  while (!out.empty()) {
    auto next = next_block();
    if (!next.ok()) return Err{std::move(next).error()};
    AudioBlock block = std::move(next).value();
    last_silent_ = block.is_silent;
    silent = silent && block.is_silent;
    std::size_t len = kBlockSamples;
    if (!stereo_) {
      float* s = block.data();
      for (std::size_t i = 0; i < kBlockFrames; ++i) s[i] = (s[2 * i] * kDownmix + s[2 * i + 1] * kDownmix) * 0.5f;
      len = kBlockFrames;
    }
    buffered_.emplace(std::move(block));
    buffered_pos_ = 0;
    buffered_len_ = len;
    auto produced = drain(out);
    if (!produced.ok()) return Err{std::move(produced).error()};
    out = out.subspan(*produced);
  }
  return silent;
}

}  // namespace mirk::audio
