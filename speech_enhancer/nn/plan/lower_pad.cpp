// Pad on streamed data: padding with past frames in front of the time axis becomes a history buffer that
// carries the last frames from one step to the next. Padding anywhere else cannot be streamed.
#include <memory>

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/kernels/history.hpp"
#include "speech_enhancer/nn/plan/lower.hpp"

namespace enhancer::nn {

namespace {

struct Padding {
  std::vector<int64_t> pads;
  float value = 0.0f;
};

// The pads and the padding value: attributes before opset 11, constant inputs 1 and 2 from it on.
Result<Padding, std::string> padding_of(PlanBuilder& b, const Node& n) {
  std::string mode = "constant";
  if (const Attribute* a = n.attr("mode")) mode = a->s;
  if (mode != "constant") return Err{std::string("only constant padding can be streamed")};
  Padding p;
  p.pads = attr_ints(n, "pads");
  if (const Attribute* a = n.attr("value")) p.value = a->f;
  if (PlanBuilder::has_input(n, 1)) {
    JORV_TRY(const Tensor* t, b.const_input(n, 1, "the pads"));
    if (t->dtype != DType::I64) return Err{std::string("pads must be integers")};
    p.pads = t->i;
  }
  if (PlanBuilder::has_input(n, 2)) {
    JORV_TRY(const Tensor* v, b.const_input(n, 2, "the padding value"));
    if (v->dtype != DType::F32 || v->f.size() != 1) return Err{std::string("the padding value must be one float")};
    p.value = v->f[0];
  }
  return p;
}

// The number of past frames the padding puts in front of a [batch, channel, time, frequency] tensor.
Result<int64_t, std::string> past_frames(const std::vector<int64_t>& pads, size_t rank) {
  if (rank != 4 || pads.size() != 8)
    return Err{std::string("padding is streamed only for [batch, channel, time, frequency] tensors")};
  if (pads[6] != 0) return Err{"the padding needs " + std::to_string(pads[6]) + " future frames"};
  for (size_t k = 0; k < 8; ++k)
    if (k != 2 && pads[k] != 0) return Err{std::string("only padding of past frames on the time axis is supported")};
  int64_t frames = pads[2];
  if (frames <= 0 || frames > 64) return Err{std::string("unsupported number of padded frames")};
  return frames;
}

}  // namespace

Status lower_pad(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(Padding p, padding_of(b, n));
  JORV_TRY(int64_t frames, past_frames(p.pads, x->shape.size()));
  auto shape = x->shape;
  size_t in = x->off;
  size_t planes = static_cast<size_t>(shape[0] * shape[1]);
  size_t width = static_cast<size_t>(shape[3]);
  shape[2] += frames;
  size_t hist_size = planes * static_cast<size_t>(frames) * width;
  size_t hist = b.alloc(hist_size);
  b.add_state(hist, std::vector<float>(hist_size, p.value));
  Value& y = b.define(n, 0, shape);
  y.history = true;
  b.add_kernel(std::make_unique<HistoryKernel>(in, y.off, hist, planes, static_cast<size_t>(frames), width));
  return Unit{};
}

}  // namespace enhancer::nn
