// Lowerings of Conv and ConvTranspose on one frame.
//
// A convolution's time span is the history a Pad in front of it keeps (its input may be time-padded); it
// must yield exactly one frame and may not pad the time axis itself. A transposed convolution works along
// the frequency axis only.
#include <memory>

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/kernels/conv.hpp"
#include "speech_enhancer/nn/plan/lower.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

namespace {

// Pointers into the node's constant inputs, which the builder holds; nothing here owns them.
struct Weights {
  const Tensor* w = nullptr;
  const Tensor* bias = nullptr;  // optional
};

Result<Weights, std::string> weights_of(PlanBuilder& b, const Node& n) {
  Weights r;
  JORV_TRY(r.w, b.const_input(n, 1, "the weights"));
  // The bias is optional: input 2 is read only when the node has it.
  if (PlanBuilder::has_input(n, 2)) {
    JORV_TRY(r.bias, b.const_input(n, 2, "the bias"));
  }
  return r;
}

bool bias_fits(const Tensor* bias, int64_t channels) {
  // A missing bias passes; a present one must be float with exactly one value per output channel.
  return !bias || (bias->dtype == DType::F32 && bias->f.size() == static_cast<size_t>(channels));
}

// An empty or absent attribute falls back to def.
std::vector<int64_t> ints_or(const Node& n, std::string_view key, std::vector<int64_t> def) {
  auto v = attr_ints(n, key);
  return v.empty() ? def : v;
}

// ---- Conv ----

// Attributes in ONNX order: pads [top, left, bottom, right] (time, frequency), strides and dilations [time,
// frequency].
struct ConvAttrs {
  std::vector<int64_t> pads, strides, dil;
};

Result<ConvAttrs, std::string> conv_attrs(const Node& n) {
  // The defaults mean no padding, unit strides and unit dilations.
  ConvAttrs a{ints_or(n, "pads", {0, 0, 0, 0}), ints_or(n, "strides", {1, 1}), ints_or(n, "dilations", {1, 1})};
  if (a.pads.size() != 4 || a.strides.size() != 2 || a.dil.size() != 2)
    return Err{std::string("bad convolution attributes")};
  if (const Attribute* p = n.attr("auto_pad"); p && p->s != "NOTSET")
    return Err{std::string("auto_pad is not supported")};
  // Strides and dilations must lie in 1..64 and pads in 0..64.
  for (auto v : a.strides)
    if (v <= 0 || v > 64) return Err{std::string("bad strides")};
  for (auto v : a.dil)
    if (v <= 0 || v > 64) return Err{std::string("bad dilations")};
  for (auto v : a.pads)
    if (v < 0 || v > 64) return Err{std::string("bad pads")};
  // pads[2] is the bottom of the time axis, i.e. frames after the current one, which a stream does
  // not yet have.
  if (a.pads[2] != 0) return Err{"the convolution needs " + std::to_string(a.pads[2]) + " future frames"};
  // Past frames must come from a Pad node in front of the convolution, which keeps the history,
  // not from the convolution's own top padding.
  if (a.pads[0] != 0) return Err{std::string("padding of past frames inside a convolution cannot be streamed")};
  return a;
}

// Input [1, C, H, Wd] and weights [M, C/groups, kh, kw].
struct ConvShape {
  int64_t C, H, Wd, M, kh, kw, groups;
};

Result<ConvShape, std::string> conv_shape(const Node& n, const std::vector<int64_t>& x, const Weights& wb) {
  const Tensor* w = wb.w;
  if (x.size() != 4 || w->shape.size() != 4 || w->dtype != DType::F32)
    return Err{std::string("only 2-D convolutions of float tensors are supported")};
  ConvShape s{x[1], x[2], x[3], w->shape[0], w->shape[2], w->shape[3], attr_int(n, "group", 1)};
  if (x[0] != 1) return Err{std::string("batch sizes other than 1 are not supported")};
  // E.g. C = 16 and groups = 4 need weights with shape[1] = 4, and M must also divide by 4.
  if (s.groups <= 0 || s.C % s.groups != 0 || s.M % s.groups != 0 || w->shape[1] != s.C / s.groups)
    return Err{"weights " + shape_text(w->shape) + " do not fit input " + shape_text(x)};
  if (!bias_fits(wb.bias, s.M)) return Err{std::string("bias does not fit")};
  return s;
}

// The output width; the output must be one frame wide in time.
Result<int64_t, std::string> conv_width(const ConvShape& s, const ConvAttrs& a) {
  // No time padding enters here; e.g. H = 3, kh = 3, dilation 1, stride 1 gives (3 − 2 − 1) / 1 +
  // 1 = 1 frame.
  int64_t Ho = (s.H - a.dil[0] * (s.kh - 1) - 1) / a.strides[0] + 1;
  // E.g. Wd = 257, pads 1 and 1, kw = 3, dilation 1, stride 2 gives (257 + 2 − 2 − 1) / 2 + 1 =
  // 129.
  int64_t Wo = (s.Wd + a.pads[1] + a.pads[3] - a.dil[1] * (s.kw - 1) - 1) / a.strides[1] + 1;
  // Checked separately because integer division truncates toward zero: H = 2, kh = 3 gives (−1) /
  // 1 + 1 = 1 frame, which the Ho check alone would accept.
  if (s.H - a.dil[0] * (s.kh - 1) - 1 < 0)
    return Err{"the convolution spans " + std::to_string(s.kh) + " frames but only " + std::to_string(s.H) +
               " are available; past frames must come from a padding in front of it"};
  if (Ho != 1) return Err{"the convolution would yield " + std::to_string(Ho) + " frames per step"};
  if (Wo <= 0) return Err{std::string("the convolution yields no output")};
  return Wo;
}

// For each row (ci, ky, kx) of the column matrix and each output position, the input element of the group
// it reads, or -1 where it reads padding.
std::vector<int32_t> column_table(const ConvShape& s, const ConvAttrs& a, int64_t Wo) {
  // Ho is fixed at 1 as conv_width ensured, so P is the number of frequency positions.
  const int64_t cg = s.C / s.groups, Ho = 1, P = Ho * Wo;
  std::vector<int32_t> table(static_cast<size_t>(cg * s.kh * s.kw * P));
  for (int64_t ci = 0; ci < cg; ++ci)
    for (int64_t ky = 0; ky < s.kh; ++ky)
      for (int64_t kx = 0; kx < s.kw; ++kx) {
        // Rows run channel, then kernel row, then kernel column, the same order as one filter's
        // [C/groups, kh, kw] weights.
        int64_t row = (ci * s.kh + ky) * s.kw + kx;
        for (int64_t oy = 0; oy < Ho; ++oy)
          for (int64_t ox = 0; ox < Wo; ++ox) {
            // Never negative, since the time axis has no top padding.
            int64_t iy = oy * a.strides[0] + ky * a.dil[0];
            // Shifted by the left pad, so positions before 0 or past Wd read as padding (−1).
            int64_t ix = ox * a.strides[1] - a.pads[1] + kx * a.dil[1];
            int32_t idx = -1;
            // Index into one group's slice of the input, laid out channel × H × Wd.
            if (iy >= 0 && iy < s.H && ix >= 0 && ix < s.Wd) idx = static_cast<int32_t>((ci * s.H + iy) * s.Wd + ix);
            table[static_cast<size_t>(row * P + oy * Wo + ox)] = idx;
          }
      }
  return table;
}

// ---- ConvTranspose ----

struct ConvTransposeAttrs {
  std::vector<int64_t> pads, strides, dil, opad;
};

Result<ConvTransposeAttrs, std::string> conv_transpose_attrs(const Node& n) {
  ConvTransposeAttrs a{ints_or(n, "pads", {0, 0, 0, 0}), ints_or(n, "strides", {1, 1}), ints_or(n, "dilations", {1, 1}),
                       ints_or(n, "output_padding", {0, 0})};
  if (a.pads.size() != 4 || a.strides.size() != 2 || a.dil.size() != 2 || a.opad.size() != 2)
    return Err{std::string("bad transposed convolution attributes")};
  // An explicit output_shape is refused rather than ignored.
  if (!attr_ints(n, "output_shape").empty()) return Err{std::string("output_shape is not supported")};
  return a;
}

// Checks that the operator works along the frequency axis alone, with bounded steps and pads.
Status along_frequency(const ConvTransposeAttrs& a, int64_t kh) {
  // Along time the kernel must be one frame tall, with stride 1, no pads and no output padding.
  if (kh != 1 || a.strides[0] != 1 || a.pads[0] != 0 || a.pads[2] != 0 || a.opad[0] != 0)
    return fail("a transposed convolution over time cannot be streamed");
  for (auto v : {a.strides[1], a.dil[1]})
    if (v <= 0 || v > 64) return fail("bad strides or dilations");
  for (auto v : {a.pads[1], a.pads[3], a.opad[1]})
    if (v < 0 || v > 64) return fail("bad pads");
  return Unit{};
}

Result<ConvTransposeKernel::Geometry, std::string> conv_transpose_geometry(const Node& n, const Value& x,
                                                                           const Weights& wb) {
  const Tensor* w = wb.w;
  if (x.shape.size() != 4 || w->shape.size() != 4 || w->dtype != DType::F32)
    return Err{std::string("only 2-D transposed convolutions of float tensors are supported")};
  int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], Wd = x.shape[3];
  int64_t groups = attr_int(n, "group", 1);
  if (N != 1 || H != 1) return Err{std::string("only one frame of batch 1 is supported")};
  // Transposed weights are [C, M/groups, kh, kw], so shape[0] must equal C and the output has mg ×
  // groups channels.
  if (groups <= 0 || C % groups != 0 || w->shape[0] != C) return Err{std::string("weights do not fit the input")};
  int64_t mg = w->shape[1], kh = w->shape[2], kw = w->shape[3];
  if (!bias_fits(wb.bias, mg * groups)) return Err{std::string("bias does not fit")};
  JORV_TRY(auto a, conv_transpose_attrs(n));
  JORV_TRY_VOID(along_frequency(a, kh));
  // E.g. Wd = 129, stride 2, output padding 0, kw = 3, dilation 1, pads 1 and 1 gives 2 × 128 + 0
  // + 2 + 1 − 2 = 257.
  int64_t Wo = a.strides[1] * (Wd - 1) + a.opad[1] + (kw - 1) * a.dil[1] + 1 - a.pads[1] - a.pads[3];
  if (Wo <= 0 || Wo > kMaxElements) return Err{std::string("the transposed convolution yields no output")};
  return ConvTransposeKernel::Geometry{groups, C / groups, mg, Wd, Wo, kw, a.strides[1], a.pads[1], a.dil[1]};
}

}  // namespace

Status lower_conv(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * x, b.input(n, 0));  // not runtime_input(): a time-padded input is what it streams over
  JORV_TRY_VOID(b.materialise(*x));
  JORV_TRY(Weights wb, weights_of(b, n));
  JORV_TRY(ConvShape s, conv_shape(n, x->shape, wb));
  JORV_TRY(ConvAttrs a, conv_attrs(n));
  JORV_TRY(int64_t Wo, conv_width(s, a));
  // K is the number of column-matrix rows per group and P the number of output positions.
  int64_t cg = s.C / s.groups, mg = s.M / s.groups, K = cg * s.kh * s.kw, P = Wo;
  // Bounds the column matrix (K × P floats) before any table or buffer is built.
  if (static_cast<int64_t>(K) * P > kMaxElements) return fail("the convolution is too large");
  // A 1×1 kernel on a single frame with no frequency stride or pad reads each input position
  // directly, so it needs no gather table.
  bool pointwise = s.kh == 1 && s.kw == 1 && s.H == 1 && a.strides[1] == 1 && a.pads[1] == 0 && a.pads[3] == 0;
  std::vector<int32_t> table = pointwise ? std::vector<int32_t>{} : column_table(s, a, Wo);
  // A column buffer is allocated only when there is a table and the groups are not one channel in
  // and one channel out; otherwise 0 is passed.
  size_t col = table.empty() || (cg == 1 && mg == 1) ? 0 : b.alloc(static_cast<size_t>(K * P));
  const float* wp = b.keep(wb.w->f);
  const float* bp = wb.bias ? b.keep(wb.bias->f) : nullptr;
  size_t in = x->off;
  // The output is one frame: [1, M, 1, Wo].
  Value& y = b.define(n, 0, {1, s.M, 1, Wo});
  // H × Wd is the per-channel input stride the kernel steps by.
  ConvKernel::Geometry geo{s.groups, cg, mg, s.H * s.Wd, K, P};
  b.add_kernel(std::make_unique<ConvKernel>(geo, in, y.off, col, wp, bp, std::move(table)));
  return Unit{};
}

Status lower_conv_transpose(PlanBuilder& b, const Node& n) {
  // Unlike Conv, the input comes through runtime_input(), so a time-padded history is not what it
  // reads.
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(Weights wb, weights_of(b, n));
  JORV_TRY(auto geo, conv_transpose_geometry(n, *x, wb));
  const float* wp = b.keep(wb.w->f);
  const float* bp = wb.bias ? b.keep(wb.bias->f) : nullptr;
  size_t in = x->off;
  // Output channels are groups × mg, one frame of width wout.
  Value& y = b.define(n, 0, {1, geo.groups * geo.mg, 1, geo.wout});
  b.add_kernel(std::make_unique<ConvTransposeKernel>(geo, in, y.off, wp, bp));
  return Unit{};
}

}  // namespace enhancer::nn
