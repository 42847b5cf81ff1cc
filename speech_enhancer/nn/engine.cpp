#include "speech_enhancer/nn/engine.hpp"

#include "speech_enhancer/nn/simd.hpp"

#include <Eigen/Core>
#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

namespace enhancer::nn {

using brenn::common::Err;
using brenn::common::Result;
using brenn::common::Unit;

namespace {

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::Matrix<float, Eigen::Dynamic, 1>;

// No tensor of these networks comes near this; it bounds what a damaged or hostile model can make us allocate.
constexpr int64_t kMaxElements = int64_t{1} << 24;

std::string shape_text(const std::vector<int64_t>& s) {
  std::string out = "[";
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

bool checked_numel(const std::vector<int64_t>& s, int64_t& n) {
  n = 1;
  for (int64_t d : s) {
    if (d < 0) return false;
    if (d != 0 && n > kMaxElements / d) return false;
    n *= d;
  }
  return true;
}

std::vector<int64_t> strides_of(const std::vector<int64_t>& s) {
  std::vector<int64_t> st(s.size(), 1);
  for (size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

// Broadcast shape of two shapes (numpy rules); false when they do not broadcast.
bool broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b, std::vector<int64_t>& out) {
  size_t r = std::max(a.size(), b.size());
  out.assign(r, 1);
  for (size_t k = 0; k < r; ++k) {
    int64_t da = k < r - a.size() ? 1 : a[k - (r - a.size())];
    int64_t db = k < r - b.size() ? 1 : b[k - (r - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    out[k] = da == 1 ? db : da;
  }
  return true;
}

// For each element of `out` (broadcast shape), the flat index into an operand of shape `in`.
std::vector<uint32_t> broadcast_index(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
  int64_t n = 1;
  for (auto d : out) n *= d;
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  size_t r = out.size();
  std::vector<int64_t> in_full(r, 1);
  for (size_t k = 0; k < in.size(); ++k) in_full[r - in.size() + k] = in[k];
  auto in_st = strides_of(in_full);
  std::vector<int64_t> pos(r, 0);
  for (int64_t e = 0; e < n; ++e) {
    int64_t off = 0;
    for (size_t k = 0; k < r; ++k) off += (in_full[k] == 1 ? 0 : pos[k]) * in_st[k];
    idx[static_cast<size_t>(e)] = static_cast<uint32_t>(off);
    for (size_t k = r; k-- > 0;) {
      if (++pos[k] < out[k]) break;
      pos[k] = 0;
    }
  }
  return idx;
}

// For each element of the transposed output, the flat index into the input.
std::vector<uint32_t> transpose_index(const std::vector<int64_t>& in, const std::vector<int64_t>& perm,
                                      std::vector<int64_t>& out_shape) {
  size_t r = in.size();
  out_shape.resize(r);
  for (size_t k = 0; k < r; ++k) out_shape[k] = in[static_cast<size_t>(perm[k])];
  auto in_st = strides_of(in);
  int64_t n = 1;
  for (auto d : in) n *= d;
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  std::vector<int64_t> pos(r, 0);
  for (int64_t e = 0; e < n; ++e) {
    int64_t off = 0;
    for (size_t k = 0; k < r; ++k) off += pos[k] * in_st[static_cast<size_t>(perm[k])];
    idx[static_cast<size_t>(e)] = static_cast<uint32_t>(off);
    for (size_t k = r; k-- > 0;) {
      if (++pos[k] < out_shape[k]) break;
      pos[k] = 0;
    }
  }
  return idx;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// max(x, 0) without branches (activations are about half negative); NaN stays NaN.
void relu(const float* x, float* y, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps();
  for (; k + 4 <= n; k += 4) _mm_storeu_ps(y + k, _mm_max_ps(zero, _mm_loadu_ps(x + k)));
#elif defined(__ARM_NEON)
  // A select rather than vmaxq_f32, which would turn -0 into +0: the same bits as the scalar loop below.
  const float32x4_t zero = vdupq_n_f32(0.0f);
  for (; k + 4 <= n; k += 4) {
    const float32x4_t v = vld1q_f32(x + k);
    vst1q_f32(y + k, vbslq_f32(vcltq_f32(v, zero), zero, v));
  }
#endif
  for (; k < n; ++k) y[k] = x[k] < 0.0f ? 0.0f : x[k];
}

// ---------------------------------------------------------------------------------------------------
// Kernels. Offsets address the run state's arena; weights point into the plan's constants.

enum class UnaryOp { Relu, Sigmoid, Tanh };
enum class BinaryOp { Add, Sub, Mul, Div };

class UnaryKernel final : public Kernel {
 public:
  UnaryKernel(UnaryOp op, size_t in, size_t out, size_t n) : op_(op), in_(in), out_(out), n_(n) {}
  void run(float* a) const override {
    const float* x = a + in_;
    float* y = a + out_;
    switch (op_) {
      case UnaryOp::Relu:
        relu(x, y, n_);
        break;
      case UnaryOp::Sigmoid:
        for (size_t k = 0; k < n_; ++k) y[k] = sigmoid(x[k]);
        break;
      case UnaryOp::Tanh:
        for (size_t k = 0; k < n_; ++k) y[k] = std::tanh(x[k]);
        break;
    }
  }

 private:
  UnaryOp op_;
  size_t in_, out_, n_;
};

inline float apply(BinaryOp op, float x, float y) {
  switch (op) {
    case BinaryOp::Add: return x + y;
    case BinaryOp::Sub: return x - y;
    case BinaryOp::Mul: return x * y;
    case BinaryOp::Div: return x / y;
  }
  return 0.0f;
}

// An operand that is either an activation in the arena or a constant of the plan.
struct Src {
  const float* c = nullptr;
  size_t off = 0;
  const float* get(const float* arena) const { return c ? c : arena + off; }
};

class BinaryKernel final : public Kernel {
 public:
  BinaryKernel(BinaryOp op, Src a, Src b, size_t out, size_t n, std::vector<uint32_t> ia, std::vector<uint32_t> ib)
      : op_(op), a_(a), b_(b), out_(out), n_(n), ia_(std::move(ia)), ib_(std::move(ib)) {}
  void run(float* arena) const override {
    const float* x = a_.get(arena);
    const float* y = b_.get(arena);
    float* z = arena + out_;
    if (ia_.empty() && ib_.empty()) {
      for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[k], y[k]);
    } else if (ia_.empty()) {
      for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[k], y[ib_[k]]);
    } else if (ib_.empty()) {
      for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[ia_[k]], y[k]);
    } else {
      for (size_t k = 0; k < n_; ++k) z[k] = apply(op_, x[ia_[k]], y[ib_[k]]);
    }
  }

 private:
  BinaryOp op_;
  Src a_, b_;
  size_t out_, n_;
  std::vector<uint32_t> ia_, ib_;
};

class GatherKernel final : public Kernel {  // transposes
 public:
  GatherKernel(size_t in, size_t out, std::vector<uint32_t> idx) : in_(in), out_(out), idx_(std::move(idx)) {}
  void run(float* a) const override {
    const float* x = a + in_;
    float* y = a + out_;
    for (size_t k = 0; k < idx_.size(); ++k) y[k] = x[idx_[k]];
  }

 private:
  size_t in_, out_;
  std::vector<uint32_t> idx_;
};

// The streamed form of a Pad on the time axis: the last `frames` frames of the input, then this frame.
class HistoryKernel final : public Kernel {
 public:
  HistoryKernel(size_t in, size_t out, size_t hist, size_t planes, size_t frames, size_t width)
      : in_(in), out_(out), hist_(hist), planes_(planes), frames_(frames), width_(width) {}
  void run(float* a) const override {
    size_t block = frames_ * width_;
    for (size_t p = 0; p < planes_; ++p) {
      float* h = a + hist_ + p * block;
      float* y = a + out_ + p * (block + width_);
      std::memcpy(y, h, block * sizeof(float));
      std::memcpy(y + block, a + in_ + p * width_, width_ * sizeof(float));
      std::memcpy(h, y + width_, block * sizeof(float));
    }
  }

 private:
  size_t in_, out_, hist_, planes_, frames_, width_;
};

class ConvKernel final : public Kernel {
 public:
  struct Geometry {
    int64_t groups, cg, mg, in_plane, k, p;  // k = cg*kh*kw, p = output positions per channel
  };
  ConvKernel(Geometry g, size_t in, size_t out, size_t col, const float* w, const float* bias,
             std::vector<int32_t> table)
      : g_(g), in_(in), out_(out), col_(col), w_(w), bias_(bias), table_(std::move(table)) {}

  void run(float* a) const override {
    const int64_t K = g_.k, P = g_.p;
    if (g_.cg == 1 && g_.mg == 1 && !table_.empty()) {
      // Depthwise: each output channel reads one input channel; no need to gather columns first.
      for (int64_t grp = 0; grp < g_.groups; ++grp) {
        const float* x = a + in_ + grp * g_.in_plane;
        const float* wk = w_ + grp * K;
        float* y = a + out_ + grp * P;
        for (int64_t q = 0; q < P; ++q) {
          float s = 0.0f;
          for (int64_t e = 0; e < K; ++e) {
            int32_t i = table_[static_cast<size_t>(e * P + q)];
            if (i >= 0) s += wk[e] * x[i];
          }
          y[q] = s + (bias_ ? bias_[grp] : 0.0f);
        }
      }
      return;
    }
    for (int64_t grp = 0; grp < g_.groups; ++grp) {
      const float* x = a + in_ + grp * g_.cg * g_.in_plane;
      const float* colp = x;
      if (!table_.empty()) {
        float* col = a + col_;
        for (int64_t e = 0; e < K * P; ++e) {
          int32_t i = table_[static_cast<size_t>(e)];
          col[e] = i < 0 ? 0.0f : x[i];
        }
        colp = col;
      }
      float* y = a + out_ + grp * g_.mg * P;
      matmat(w_ + grp * g_.mg * K, g_.mg, K, colp, P, y);
      if (bias_)
        for (int64_t m = 0; m < g_.mg; ++m) {
          float b = bias_[grp * g_.mg + m];
          for (int64_t q = 0; q < P; ++q) y[m * P + q] += b;
        }
    }
  }

 private:
  Geometry g_;
  size_t in_, out_, col_;
  const float* w_;
  const float* bias_;
  std::vector<int32_t> table_;
};

// Transposed convolution along the frequency axis (one frame in, one frame out).
class ConvTransposeKernel final : public Kernel {
 public:
  ConvTransposeKernel(int64_t groups, int64_t cg, int64_t mg, int64_t win, int64_t wout, int64_t kw, int64_t stride,
                      int64_t pad, int64_t dil, size_t in, size_t out, const float* w, const float* bias)
      : groups_(groups), cg_(cg), mg_(mg), win_(win), wout_(wout), kw_(kw), stride_(stride), pad_(pad), dil_(dil),
        in_(in), out_(out), w_(w), bias_(bias) {}
  void run(float* a) const override {
    const float* x = a + in_;
    float* y = a + out_;
    for (int64_t m = 0; m < groups_ * mg_; ++m) {
      float b = bias_ ? bias_[m] : 0.0f;
      for (int64_t q = 0; q < wout_; ++q) y[m * wout_ + q] = b;
    }
    for (int64_t grp = 0; grp < groups_; ++grp)
      for (int64_t ci = 0; ci < cg_; ++ci) {
        int64_t c = grp * cg_ + ci;
        const float* xc = x + c * win_;
        for (int64_t mi = 0; mi < mg_; ++mi) {
          float* ym = y + (grp * mg_ + mi) * wout_;
          const float* wk = w_ + (c * mg_ + mi) * kw_;
          for (int64_t iw = 0; iw < win_; ++iw)
            for (int64_t k = 0; k < kw_; ++k) {
              int64_t ow = iw * stride_ - pad_ + k * dil_;
              if (ow >= 0 && ow < wout_) ym[ow] += xc[iw] * wk[k];
            }
        }
      }
  }

 private:
  int64_t groups_, cg_, mg_, win_, wout_, kw_, stride_, pad_, dil_;
  size_t in_, out_;
  const float* w_;
  const float* bias_;
};

// Rows of x times a constant matrix per group: "btgi,gih->btgh" (groups = 1 is a plain MatMul).
class GroupedLinearKernel final : public Kernel {
 public:
  GroupedLinearKernel(int64_t rows, int64_t groups, int64_t in_dim, int64_t out_dim, size_t in, size_t out,
                      const float* wt)
      : rows_(rows), groups_(groups), i_(in_dim), h_(out_dim), in_(in), out_(out), wt_(wt) {}
  void run(float* a) const override {
    for (int64_t r = 0; r < rows_; ++r)
      for (int64_t g = 0; g < groups_; ++g) {
        matvec(wt_ + g * h_ * i_, h_, i_, a + in_ + (r * groups_ + g) * i_, a + out_ + (r * groups_ + g) * h_);
      }
  }

 private:
  int64_t rows_, groups_, i_, h_;
  size_t in_, out_;
  const float* wt_;
};

class GruKernel final : public Kernel {
 public:
  GruKernel(int64_t batch, int64_t in_dim, int64_t hidden, bool lbr, size_t x, size_t state, size_t gx, size_t gh,
            size_t y, size_t yh, const float* w, const float* r, const float* b)
      : batch_(batch), i_(in_dim), h_(hidden), lbr_(lbr), x_(x), state_(state), gx_(gx), gh_(gh), y_(y), yh_(yh),
        w_(w), r_(r), b_(b) {}
  void run(float* a) const override {
    const int64_t H = h_;
    for (int64_t n = 0; n < batch_; ++n) {
      const float* xp = a + x_ + n * i_;
      float* h = a + state_ + n * H;
      matvec(w_, 3 * H, i_, xp, a + gx_);
      matvec(r_, lbr_ ? 3 * H : 2 * H, H, h, a + gh_);
      float* gxp = a + gx_;
      float* ghp = a + gh_;
      for (int64_t k = 0; k < 3 * H; ++k) {
        gxp[k] += b_ ? b_[k] : 0.0f;
        ghp[k] += b_ ? b_[3 * H + k] : 0.0f;
      }
      // z and r gates; with linear_before_reset the reset gate scales R_h·h + b_Rh.
      for (int64_t k = 0; k < 2 * H; ++k) gxp[k] = sigmoid(gxp[k] + ghp[k]);
      if (!lbr_) {
        // R_h·(r ⊙ h): use the z/r area of gh as scratch for r ⊙ h.
        for (int64_t k = 0; k < H; ++k) ghp[k] = gxp[H + k] * h[k];
        matvec(r_ + 2 * H * H, H, H, ghp, ghp + H);
        for (int64_t k = 0; k < H; ++k) ghp[2 * H + k] = ghp[H + k] + (b_ ? b_[5 * H + k] : 0.0f);
        for (int64_t k = 0; k < H; ++k) {
          float nn = std::tanh(gxp[2 * H + k] + ghp[2 * H + k]);
          float z = gxp[k];
          h[k] = (1.0f - z) * nn + z * h[k];
        }
      } else {
        for (int64_t k = 0; k < H; ++k) {
          float nn = std::tanh(gxp[2 * H + k] + gxp[H + k] * ghp[2 * H + k]);
          float z = gxp[k];
          h[k] = (1.0f - z) * nn + z * h[k];
        }
      }
      std::memcpy(a + y_ + n * H, h, static_cast<size_t>(H) * sizeof(float));
      std::memcpy(a + yh_ + n * H, h, static_cast<size_t>(H) * sizeof(float));
    }
  }

 private:
  int64_t batch_, i_, h_;
  bool lbr_;
  size_t x_, state_, gx_, gh_, y_, yh_;
  const float* w_;
  const float* r_;
  const float* b_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Plan building: constant folding, streaming rewrites and kernel selection in one pass over the nodes
// (ONNX keeps nodes in topological order).

class PlanBuilder {
 public:
  PlanBuilder(const OnnxGraph& g, std::string name) : g_(g) { plan_->name_ = std::move(name); }

  Result<std::shared_ptr<const Plan>, std::string> build() {
    for (const auto& [name, t] : g_.initializers) {
      Val v;
      v.shape = t.shape;
      v.is_const = true;
      v.c = t;
      vals_[name] = std::move(v);
    }
    for (const auto& in : g_.inputs) {
      if (vals_.count(in.name)) continue;  // an initializer listed as input
      if (in.elem_type != 1) return fail("input '" + in.name + "' is not a 32-bit float tensor");
      Val v;
      for (int64_t d : in.dims) v.shape.push_back(d < 0 ? 1 : d);  // the free (time) axis runs one frame
      int64_t n;
      if (!checked_numel(v.shape, n)) return fail("input '" + in.name + "' is too large");
      v.off = alloc(static_cast<size_t>(n));
      plan_->inputs_.push_back({in.name, v.shape, v.off, static_cast<size_t>(n)});
      vals_[in.name] = std::move(v);
    }
    for (const auto& node : g_.nodes) {
      auto r = visit(node);
      if (r.ok() && (too_large_ || arena_ > static_cast<size_t>(kMaxElements))) r = fail("tensors too large");
      if (!r.ok()) return fail("node '" + node.name + "' (" + node.op_type + "): " + r.error());
    }
    for (const auto& out : g_.outputs) {
      auto it = vals_.find(out.name);
      if (it == vals_.end()) return fail("output '" + out.name + "' is not computed by the graph");
      Val& v = it->second;
      if (v.is_const) {
        auto m = materialise(v);
        if (!m.ok()) return fail(m.error());
      }
      if (v.dtype != DType::F32) return fail("output '" + out.name + "' is not a float tensor");
      plan_->outputs_.push_back({out.name, v.shape, v.off, static_cast<size_t>(numel(v.shape))});
    }
    plan_->arena_size_ = arena_;
    return std::shared_ptr<const Plan>(std::move(plan_));
  }

 private:
  struct Val {
    std::vector<int64_t> shape;
    DType dtype = DType::F32;
    bool is_const = false;
    Tensor c;
    size_t off = 0;
    bool history = false;  // time axis extended by a history buffer: only a convolution may read it
  };
  using Status = Result<Unit, std::string>;
  static Status ok() { return Unit{}; }
  static Err<std::string> fail(std::string m) { return Err{std::move(m)}; }
  static int64_t numel(const std::vector<int64_t>& s) {
    int64_t n = 1;
    for (auto d : s) n *= d;
    return n;
  }

  size_t alloc(size_t n) {
    size_t off = arena_;
    arena_ += (n + 15) & ~size_t{15};  // 64-byte steps keep rows aligned
    return off;
  }

  const float* keep(std::vector<float> values) {
    plan_->constants_.push_back(std::make_unique<std::vector<float>>(std::move(values)));
    return plan_->constants_.back()->data();
  }

  // A constant read as an activation: it gets an arena region filled when a run state is made.
  Status materialise(Val& v) {
    if (!v.is_const) return ok();
    if (v.c.dtype != DType::F32) return fail("integer tensor used as data");
    v.off = alloc(v.c.f.size());
    plan_->init_.push_back({v.off, v.c.f, false});
    v.is_const = false;
    v.dtype = DType::F32;
    return ok();
  }

  Result<Val*, std::string> input(const Node& n, size_t k) {
    if (k >= n.inputs.size() || n.inputs[k].empty()) return fail("missing input " + std::to_string(k));
    auto it = vals_.find(n.inputs[k]);
    if (it == vals_.end()) return fail("unknown value '" + n.inputs[k] + "'");
    return &it->second;
  }
  bool has_input(const Node& n, size_t k) const { return k < n.inputs.size() && !n.inputs[k].empty(); }

  Result<Val*, std::string> runtime_input(const Node& n, size_t k) {
    JORV_TRY(Val* v, input(n, k));
    if (v->history && n.op_type != "Conv") return fail("a time-padded tensor may only feed a convolution");
    if (v->is_const) {
      auto m = materialise(*v);
      if (!m.ok()) return fail(m.error());
    }
    if (v->dtype != DType::F32) return fail("integer tensor used as data");
    return v;
  }

  Result<const Tensor*, std::string> const_input(const Node& n, size_t k, std::string_view what) {
    JORV_TRY(Val* v, input(n, k));
    if (!v->is_const) return fail(std::string(what) + " must be constant");
    return &v->c;
  }

  Val& define(const Node& n, size_t k, std::vector<int64_t> shape) {
    Val v;
    v.shape = std::move(shape);
    int64_t count;
    if (!checked_numel(v.shape, count)) {
      too_large_ = true;
      count = 0;
    }
    v.off = alloc(static_cast<size_t>(count));
    return vals_[n.outputs.at(k)] = std::move(v);
  }

  static int64_t attr_i(const Node& n, std::string_view key, int64_t def) {
    auto* a = n.attr(key);
    return a && a->kind == Attribute::Kind::Int ? a->i : def;
  }
  static std::vector<int64_t> attr_ints(const Node& n, std::string_view key) {
    auto* a = n.attr(key);
    return a ? a->ints : std::vector<int64_t>{};
  }

  Status visit(const Node& n) {
    if (!n.domain.empty() && n.domain != "ai.onnx") return fail("operator domain '" + n.domain + "' is not supported");
    if (n.outputs.empty()) return fail("node without outputs");
    const std::string& op = n.op_type;
    bool all_const = true;
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      if (n.inputs[k].empty()) continue;
      auto it = vals_.find(n.inputs[k]);
      if (it == vals_.end()) return fail("unknown value '" + n.inputs[k] + "'");
      if (!it->second.is_const) all_const = false;
    }
    if (op == "Shape") {
      JORV_TRY(Val* v, input(n, 0));
      Val out;
      out.is_const = true;
      out.dtype = DType::I64;
      out.c.dtype = DType::I64;
      out.c.shape = {static_cast<int64_t>(v->shape.size())};
      out.c.i = v->shape;
      out.shape = out.c.shape;
      vals_[n.outputs[0]] = std::move(out);
      return ok();
    }
    if (all_const && folders().count(op)) return fold(n);

    if (op == "Relu" || op == "Sigmoid" || op == "Tanh") {
      JORV_TRY(Val* x, runtime_input(n, 0));
      auto shape = x->shape;
      size_t in = x->off;
      Val& y = define(n, 0, shape);
      UnaryOp u = op == "Relu" ? UnaryOp::Relu : op == "Sigmoid" ? UnaryOp::Sigmoid : UnaryOp::Tanh;
      plan_->kernels_.push_back(std::make_unique<UnaryKernel>(u, in, y.off, static_cast<size_t>(numel(shape))));
      return ok();
    }
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") return binary(n);
    if (op == "Reshape" || op == "Squeeze" || op == "Unsqueeze" || op == "Identity" || op == "Flatten")
      return reshape(n);
    if (op == "Transpose") {
      JORV_TRY(Val* x, runtime_input(n, 0));
      JORV_TRY(auto perm, transpose_perm(n, x->shape.size()));
      std::vector<int64_t> shape;
      auto idx = transpose_index(x->shape, perm, shape);
      size_t in = x->off;
      Val& y = define(n, 0, shape);
      plan_->kernels_.push_back(std::make_unique<GatherKernel>(in, y.off, std::move(idx)));
      return ok();
    }
    if (op == "Pad") return pad(n);
    if (op == "Conv") return conv(n);
    if (op == "ConvTranspose") return conv_transpose(n);
    if (op == "GRU") return gru(n);
    if (op == "Einsum") return einsum(n);
    if (op == "MatMul") return matmul(n);
    if (folders().count(op)) return fail("operator on streamed data is not supported");
    return fail("unsupported operator");
  }

  // A Transpose node's permutation: its "perm" attribute, or the reversed axes when it has none.
  static Result<std::vector<int64_t>, std::string> transpose_perm(const Node& n, size_t rank) {
    auto perm = attr_ints(n, "perm");
    if (perm.empty())
      for (size_t k = rank; k-- > 0;) perm.push_back(static_cast<int64_t>(k));
    if (perm.size() != rank) return Err{std::string("permutation does not match the rank")};
    std::vector<bool> seen(rank, false);
    for (auto p : perm) {
      if (p < 0 || static_cast<size_t>(p) >= rank || seen[static_cast<size_t>(p)])
        return Err{std::string("invalid permutation")};
      seen[static_cast<size_t>(p)] = true;
    }
    return perm;
  }

  Status binary(const Node& n) {
    JORV_TRY(Val* a, input(n, 0));
    JORV_TRY(Val* b, input(n, 1));
    if (a->history || b->history) return fail("a time-padded tensor may only feed a convolution");
    std::vector<int64_t> shape;
    int64_t count;
    if (!broadcast_shape(a->shape, b->shape, shape) || !checked_numel(shape, count))
      return fail("shapes do not broadcast");
    auto src = [&](Val* v) -> Result<Src, std::string> {
      if (v->is_const) {
        if (v->c.dtype != DType::F32) return Err{std::string("integer tensor used as data")};
        return Src{keep(v->c.f), 0};
      }
      if (v->dtype != DType::F32) return Err{std::string("integer tensor used as data")};
      return Src{nullptr, v->off};
    };
    JORV_TRY(Src sa, src(a));
    JORV_TRY(Src sb, src(b));
    std::vector<uint32_t> ia, ib;
    if (a->shape != shape) ia = broadcast_index(a->shape, shape);
    if (b->shape != shape) ib = broadcast_index(b->shape, shape);
    const std::string& op = n.op_type;
    BinaryOp bo = op == "Add" ? BinaryOp::Add : op == "Sub" ? BinaryOp::Sub : op == "Mul" ? BinaryOp::Mul : BinaryOp::Div;
    Val& y = define(n, 0, shape);
    plan_->kernels_.push_back(std::make_unique<BinaryKernel>(bo, sa, sb, y.off, static_cast<size_t>(numel(shape)),
                                                             std::move(ia), std::move(ib)));
    return ok();
  }

  Result<std::vector<int64_t>, std::string> reshaped(const Node& n, const std::vector<int64_t>& in) {
    const std::string& op = n.op_type;
    int64_t total = numel(in);
    if (op == "Identity") return in;
    if (op == "Flatten") {
      int64_t axis = attr_i(n, "axis", 1);
      if (axis < 0) axis += static_cast<int64_t>(in.size());
      if (axis < 0 || axis > static_cast<int64_t>(in.size())) return Err{std::string("axis out of range")};
      int64_t lead = 1;
      for (int64_t k = 0; k < axis; ++k) lead *= in[static_cast<size_t>(k)];
      return std::vector<int64_t>{lead, lead ? total / lead : 0};
    }
    if (op == "Reshape") {
      JORV_TRY(const Tensor* s, const_input(n, 1, "the target shape"));
      if (s->dtype != DType::I64) return Err{std::string("the target shape is not an integer tensor")};
      std::vector<int64_t> out = s->i;
      int64_t known = 1, infer = -1;
      for (size_t k = 0; k < out.size(); ++k) {
        if (out[k] == 0) {
          if (k >= in.size()) return Err{std::string("0 in the target shape past the input rank")};
          out[k] = in[k];
        }
        if (out[k] == -1) {
          if (infer >= 0) return Err{std::string("more than one -1 in the target shape")};
          infer = static_cast<int64_t>(k);
        } else if (out[k] < 0) {
          return Err{std::string("negative dimension in the target shape")};
        } else {
          if (out[k] != 0 && known > kMaxElements / out[k]) return Err{std::string("target shape too large")};
          known *= out[k];
        }
      }
      if (infer >= 0) {
        if (known == 0 || total % known != 0) return Err{std::string("cannot infer the target shape")};
        out[static_cast<size_t>(infer)] = total / known;
      }
      if (numel(out) != total)
        return Err{"cannot reshape " + shape_text(in) + " into " + shape_text(out)};
      return out;
    }
    std::vector<int64_t> axes = attr_ints(n, "axes");
    if (axes.empty() && has_input(n, 1)) {
      JORV_TRY(const Tensor* t, const_input(n, 1, "the axes"));
      if (t->dtype != DType::I64) return Err{std::string("axes must be integers")};
      axes = t->i;
    }
    if (op == "Squeeze") {
      std::vector<bool> drop(in.size(), false);
      if (axes.empty()) {
        for (size_t k = 0; k < in.size(); ++k) drop[k] = in[k] == 1;
      }
      for (int64_t a : axes) {
        if (a < 0) a += static_cast<int64_t>(in.size());
        if (a < 0 || a >= static_cast<int64_t>(in.size())) return Err{std::string("axis out of range")};
        if (in[static_cast<size_t>(a)] != 1) return Err{std::string("squeezed axis is not of length 1")};
        drop[static_cast<size_t>(a)] = true;
      }
      std::vector<int64_t> out;
      for (size_t k = 0; k < in.size(); ++k)
        if (!drop[k]) out.push_back(in[k]);
      return out;
    }
    // Unsqueeze
    int64_t rank = static_cast<int64_t>(in.size() + axes.size());
    std::vector<bool> add(static_cast<size_t>(rank), false);
    for (int64_t a : axes) {
      if (a < 0) a += rank;
      if (a < 0 || a >= rank || add[static_cast<size_t>(a)]) return Err{std::string("axis out of range")};
      add[static_cast<size_t>(a)] = true;
    }
    std::vector<int64_t> out;
    size_t src = 0;
    for (int64_t k = 0; k < rank; ++k) out.push_back(add[static_cast<size_t>(k)] ? 1 : in.at(src++));
    return out;
  }

  Status reshape(const Node& n) {
    JORV_TRY(Val* x, runtime_input(n, 0));
    JORV_TRY(auto shape, reshaped(n, x->shape));
    Val y = *x;  // same data, new shape: no copy at run time
    y.shape = std::move(shape);
    vals_[n.outputs[0]] = std::move(y);
    return ok();
  }

  Status pad(const Node& n) {
    JORV_TRY(Val* x, runtime_input(n, 0));
    std::string mode = "constant";
    if (auto* a = n.attr("mode")) mode = a->s;
    if (mode != "constant") return fail("only constant padding can be streamed");
    std::vector<int64_t> pads = attr_ints(n, "pads");
    float value = 0.0f;
    if (auto* a = n.attr("value")) value = a->f;
    if (has_input(n, 1)) {
      JORV_TRY(const Tensor* p, const_input(n, 1, "the pads"));
      if (p->dtype != DType::I64) return fail("pads must be integers");
      pads = p->i;
    }
    if (has_input(n, 2)) {
      JORV_TRY(const Tensor* v, const_input(n, 2, "the padding value"));
      if (v->dtype != DType::F32 || v->f.size() != 1) return fail("the padding value must be one float");
      value = v->f[0];
    }
    size_t rank = x->shape.size();
    if (rank != 4 || pads.size() != 8) return fail("padding is streamed only for [batch, channel, time, frequency] tensors");
    if (pads[6] != 0) return fail("the padding needs " + std::to_string(pads[6]) + " future frames");
    for (size_t k = 0; k < 8; ++k)
      if (k != 2 && pads[k] != 0) return fail("only padding of past frames on the time axis is supported");
    int64_t frames = pads[2];
    if (frames <= 0 || frames > 64) return fail("unsupported number of padded frames");
    auto shape = x->shape;
    size_t in = x->off;
    size_t planes = static_cast<size_t>(shape[0] * shape[1]);
    size_t width = static_cast<size_t>(shape[3]);
    shape[2] += frames;
    size_t hist = alloc(planes * static_cast<size_t>(frames) * width);
    plan_->init_.push_back({hist, std::vector<float>(planes * static_cast<size_t>(frames) * width, value), true});
    Val& y = define(n, 0, shape);
    y.history = true;
    plan_->kernels_.push_back(
        std::make_unique<HistoryKernel>(in, y.off, hist, planes, static_cast<size_t>(frames), width));
    return ok();
  }

  Status conv(const Node& n) {
    JORV_TRY(Val* x, input(n, 0));
    if (x->is_const) {
      auto m = materialise(*x);
      if (!m.ok()) return m;
    }
    JORV_TRY(const Tensor* w, const_input(n, 1, "the weights"));
    const Tensor* b = nullptr;
    if (has_input(n, 2)) {
      JORV_TRY(b, const_input(n, 2, "the bias"));
    }
    if (x->shape.size() != 4 || w->shape.size() != 4 || w->dtype != DType::F32)
      return fail("only 2-D convolutions of float tensors are supported");
    int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], Wd = x->shape[3];
    int64_t M = w->shape[0], kh = w->shape[2], kw = w->shape[3];
    int64_t groups = attr_i(n, "group", 1);
    if (N != 1) return fail("batch sizes other than 1 are not supported");
    if (groups <= 0 || C % groups != 0 || M % groups != 0 || w->shape[1] != C / groups)
      return fail("weights " + shape_text(w->shape) + " do not fit input " + shape_text(x->shape));
    if (b && (b->dtype != DType::F32 || b->f.size() != static_cast<size_t>(M))) return fail("bias does not fit");
    auto pads = attr_ints(n, "pads");
    auto strides = attr_ints(n, "strides");
    auto dil = attr_ints(n, "dilations");
    if (pads.empty()) pads = {0, 0, 0, 0};
    if (strides.empty()) strides = {1, 1};
    if (dil.empty()) dil = {1, 1};
    if (pads.size() != 4 || strides.size() != 2 || dil.size() != 2) return fail("bad convolution attributes");
    if (auto* a = n.attr("auto_pad"); a && a->s != "NOTSET") return fail("auto_pad is not supported");
    for (auto v : strides)
      if (v <= 0 || v > 64) return fail("bad strides");
    for (auto v : dil)
      if (v <= 0 || v > 64) return fail("bad dilations");
    for (auto v : pads)
      if (v < 0 || v > 64) return fail("bad pads");
    if (pads[2] != 0) return fail("the convolution needs " + std::to_string(pads[2]) + " future frames");
    if (pads[0] != 0) return fail("padding of past frames inside a convolution cannot be streamed");
    int64_t Ho = (H - dil[0] * (kh - 1) - 1) / strides[0] + 1;
    int64_t Wo = (Wd + pads[1] + pads[3] - dil[1] * (kw - 1) - 1) / strides[1] + 1;
    if (H - dil[0] * (kh - 1) - 1 < 0)
      return fail("the convolution spans " + std::to_string(kh) + " frames but only " + std::to_string(H) +
                  " are available; past frames must come from a padding in front of it");
    if (Ho != 1) return fail("the convolution would yield " + std::to_string(Ho) + " frames per step");
    if (Wo <= 0) return fail("the convolution yields no output");
    int64_t cg = C / groups, mg = M / groups, K = cg * kh * kw, P = Ho * Wo;
    if (static_cast<int64_t>(K) * P > kMaxElements) return fail("the convolution is too large");
    std::vector<int32_t> table;
    bool pointwise = kh == 1 && kw == 1 && H == 1 && strides[1] == 1 && pads[1] == 0 && pads[3] == 0;
    if (!pointwise) {
      table.resize(static_cast<size_t>(K * P));
      for (int64_t ci = 0; ci < cg; ++ci)
        for (int64_t ky = 0; ky < kh; ++ky)
          for (int64_t kx = 0; kx < kw; ++kx) {
            int64_t row = (ci * kh + ky) * kw + kx;
            for (int64_t oy = 0; oy < Ho; ++oy)
              for (int64_t ox = 0; ox < Wo; ++ox) {
                int64_t iy = oy * strides[0] + ky * dil[0];
                int64_t ix = ox * strides[1] - pads[1] + kx * dil[1];
                int32_t idx = -1;
                if (iy >= 0 && iy < H && ix >= 0 && ix < Wd) idx = static_cast<int32_t>((ci * H + iy) * Wd + ix);
                table[static_cast<size_t>(row * P + oy * Wo + ox)] = idx;
              }
          }
    }
    size_t col = table.empty() || (cg == 1 && mg == 1) ? 0 : alloc(static_cast<size_t>(K * P));
    const float* wp = keep(w->f);
    const float* bp = b ? keep(b->f) : nullptr;
    size_t in = x->off;
    Val& y = define(n, 0, {1, M, Ho, Wo});
    ConvKernel::Geometry geo{groups, cg, mg, H * Wd, K, P};
    plan_->kernels_.push_back(std::make_unique<ConvKernel>(geo, in, y.off, col, wp, bp, std::move(table)));
    return ok();
  }

  Status conv_transpose(const Node& n) {
    JORV_TRY(Val* x, runtime_input(n, 0));
    JORV_TRY(const Tensor* w, const_input(n, 1, "the weights"));
    const Tensor* b = nullptr;
    if (has_input(n, 2)) {
      JORV_TRY(b, const_input(n, 2, "the bias"));
    }
    if (x->shape.size() != 4 || w->shape.size() != 4 || w->dtype != DType::F32)
      return fail("only 2-D transposed convolutions of float tensors are supported");
    int64_t N = x->shape[0], C = x->shape[1], H = x->shape[2], Wd = x->shape[3];
    int64_t groups = attr_i(n, "group", 1);
    if (N != 1 || H != 1) return fail("only one frame of batch 1 is supported");
    if (groups <= 0 || C % groups != 0 || w->shape[0] != C) return fail("weights do not fit the input");
    int64_t mg = w->shape[1], M = mg * groups, kh = w->shape[2], kw = w->shape[3];
    if (b && (b->dtype != DType::F32 || b->f.size() != static_cast<size_t>(M))) return fail("bias does not fit");
    auto pads = attr_ints(n, "pads");
    auto strides = attr_ints(n, "strides");
    auto dil = attr_ints(n, "dilations");
    auto opad = attr_ints(n, "output_padding");
    if (pads.empty()) pads = {0, 0, 0, 0};
    if (strides.empty()) strides = {1, 1};
    if (dil.empty()) dil = {1, 1};
    if (opad.empty()) opad = {0, 0};
    if (pads.size() != 4 || strides.size() != 2 || dil.size() != 2 || opad.size() != 2)
      return fail("bad transposed convolution attributes");
    if (!attr_ints(n, "output_shape").empty()) return fail("output_shape is not supported");
    if (kh != 1 || strides[0] != 1 || pads[0] != 0 || pads[2] != 0 || opad[0] != 0)
      return fail("a transposed convolution over time cannot be streamed");
    for (auto v : {strides[1], dil[1]})
      if (v <= 0 || v > 64) return fail("bad strides or dilations");
    for (auto v : {pads[1], pads[3], opad[1]})
      if (v < 0 || v > 64) return fail("bad pads");
    int64_t Wo = strides[1] * (Wd - 1) + opad[1] + (kw - 1) * dil[1] + 1 - pads[1] - pads[3];
    if (Wo <= 0 || Wo > kMaxElements) return fail("the transposed convolution yields no output");
    const float* wp = keep(w->f);
    const float* bp = b ? keep(b->f) : nullptr;
    size_t in = x->off;
    Val& y = define(n, 0, {1, M, 1, Wo});
    plan_->kernels_.push_back(std::make_unique<ConvTransposeKernel>(groups, C / groups, mg, Wd, Wo, kw, strides[1],
                                                                    pads[1], dil[1], in, y.off, wp, bp));
    return ok();
  }

  Status gru(const Node& n) {
    JORV_TRY(Val* x, runtime_input(n, 0));
    JORV_TRY(const Tensor* w, const_input(n, 1, "W"));
    JORV_TRY(const Tensor* r, const_input(n, 2, "R"));
    const Tensor* b = nullptr;
    if (has_input(n, 3)) {
      JORV_TRY(b, const_input(n, 3, "B"));
    }
    if (has_input(n, 4)) return fail("sequence lengths are not supported");
    int64_t H = attr_i(n, "hidden_size", 0);
    if (auto* a = n.attr("direction"); a && a->s != "forward") return fail("only forward GRUs can be streamed");
    if (n.attr("clip") || n.attr("activations")) return fail("clip and custom activations are not supported");
    if (attr_i(n, "layout", 0) != 0) return fail("layout 1 is not supported");
    bool lbr = attr_i(n, "linear_before_reset", 0) != 0;
    if (x->shape.size() != 3 || x->shape[0] != 1) return fail("input must be [time, batch, features]");
    int64_t B = x->shape[1], I = x->shape[2];
    if (H <= 0 || H > 65536 || w->dtype != DType::F32 || r->dtype != DType::F32 ||
        w->shape != std::vector<int64_t>{1, 3 * H, I} || r->shape != std::vector<int64_t>{1, 3 * H, H} ||
        (b && (b->dtype != DType::F32 || b->shape != std::vector<int64_t>{1, 6 * H})))
      return fail("weights do not fit hidden size " + std::to_string(H) + " and input " + shape_text(x->shape));
    std::vector<float> h0(static_cast<size_t>(B * H), 0.0f);
    if (has_input(n, 5)) {
      JORV_TRY(const Tensor* init, const_input(n, 5, "the initial hidden state"));
      if (init->dtype != DType::F32 || init->shape != std::vector<int64_t>{1, B, H})
        return fail("the initial hidden state does not fit");
      h0 = init->f;
    }
    size_t xin = x->off;
    size_t state = alloc(h0.size());
    plan_->init_.push_back({state, h0, true});
    size_t gx = alloc(static_cast<size_t>(3 * H));
    size_t gh = alloc(static_cast<size_t>(3 * H));
    const float* wp = keep(w->f);
    const float* rp = keep(r->f);
    const float* bp = b ? keep(b->f) : nullptr;
    size_t y = define(n, 0, {1, 1, B, H}).off;
    size_t yh = n.outputs.size() > 1 && !n.outputs[1].empty() ? define(n, 1, {1, B, H}).off : alloc(h0.size());
    plan_->kernels_.push_back(std::make_unique<GruKernel>(B, I, H, lbr, xin, state, gx, gh, y, yh, wp, rp, bp));
    return ok();
  }

  Status einsum(const Node& n) {
    std::string eq;
    if (auto* a = n.attr("equation")) eq = a->s;
    eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
    if (eq != "btgi,gih->btgh") return fail("unsupported equation '" + eq + "'");
    JORV_TRY(Val* x, runtime_input(n, 0));
    JORV_TRY(const Tensor* w, const_input(n, 1, "the weights"));
    if (x->shape.size() != 4 || w->shape.size() != 3 || w->dtype != DType::F32 || x->shape[2] != w->shape[0] ||
        x->shape[3] != w->shape[1])
      return fail("weights " + shape_text(w->shape) + " do not fit input " + shape_text(x->shape));
    int64_t G = w->shape[0], I = w->shape[1], Hd = w->shape[2];
    std::vector<float> wt(w->f.size());
    for (int64_t g = 0; g < G; ++g)
      for (int64_t i = 0; i < I; ++i)
        for (int64_t h = 0; h < Hd; ++h) wt[static_cast<size_t>((g * Hd + h) * I + i)] = w->f[static_cast<size_t>((g * I + i) * Hd + h)];
    const float* wp = keep(std::move(wt));
    int64_t rows = x->shape[0] * x->shape[1];
    size_t in = x->off;
    Val& y = define(n, 0, {x->shape[0], x->shape[1], G, Hd});
    plan_->kernels_.push_back(std::make_unique<GroupedLinearKernel>(rows, G, I, Hd, in, y.off, wp));
    return ok();
  }

  Status matmul(const Node& n) {
    JORV_TRY(Val* x, runtime_input(n, 0));
    JORV_TRY(const Tensor* w, const_input(n, 1, "the second operand"));
    if (w->shape.size() != 2 || w->dtype != DType::F32 || x->shape.empty() || x->shape.back() != w->shape[0])
      return fail("operands " + shape_text(x->shape) + " and " + shape_text(w->shape) + " do not fit");
    int64_t K = w->shape[0], Nn = w->shape[1];
    std::vector<float> wt(w->f.size());
    for (int64_t k = 0; k < K; ++k)
      for (int64_t j = 0; j < Nn; ++j) wt[static_cast<size_t>(j * K + k)] = w->f[static_cast<size_t>(k * Nn + j)];
    const float* wp = keep(std::move(wt));
    auto shape = x->shape;
    shape.back() = Nn;
    int64_t rows = numel(x->shape) / K;
    size_t in = x->off;
    Val& y = define(n, 0, shape);
    plan_->kernels_.push_back(std::make_unique<GroupedLinearKernel>(rows, 1, K, Nn, in, y.off, wp));
    return ok();
  }

  // ---- constant folding (values known at load time) ----

  Status fold(const Node& n) {
    std::vector<const Tensor*> in;
    for (size_t k = 0; k < n.inputs.size(); ++k) in.push_back(n.inputs[k].empty() ? nullptr : &vals_[n.inputs[k]].c);
    JORV_TRY(Tensor out, fold_op(n, in));
    int64_t count;
    if (!checked_numel(out.shape, count)) return fail("folded tensor too large");
    Val v;
    v.is_const = true;
    v.dtype = out.dtype;
    v.shape = out.shape;
    v.c = std::move(out);
    vals_[n.outputs[0]] = std::move(v);
    return ok();
  }

  static double get(const Tensor& t, size_t k) { return t.dtype == DType::F32 ? t.f[k] : static_cast<double>(t.i[k]); }
  static Tensor like(DType dt, std::vector<int64_t> shape) {
    Tensor t;
    t.dtype = dt;
    t.shape = std::move(shape);
    int64_t n = 1;
    for (auto d : t.shape) n *= d;
    if (dt == DType::F32)
      t.f.assign(static_cast<size_t>(n), 0.0f);
    else
      t.i.assign(static_cast<size_t>(n), 0);
    return t;
  }
  static void copy_elem(const Tensor& from, size_t a, Tensor& to, size_t b) {
    if (to.dtype == DType::F32)
      to.f[b] = from.f[a];
    else
      to.i[b] = from.i[a];
  }

  // ---- constant folding: one folder per operator ----

  using Inputs = std::vector<const Tensor*>;
  using Folder = Result<Tensor, std::string> (PlanBuilder::*)(const Node&, const Inputs&);

  // The operators computed at load time when every input is a constant ("Shape" needs only the input's
  // shape and is handled in visit()).
  static const std::map<std::string_view, Folder, std::less<>>& folders() {
    static const std::map<std::string_view, Folder, std::less<>> table = {
      {"Constant", &PlanBuilder::fold_constant},
      {"Identity", &PlanBuilder::fold_identity},
      {"Cast", &PlanBuilder::fold_cast},
      {"ConstantOfShape", &PlanBuilder::fold_constant_of_shape},
      {"Reshape", &PlanBuilder::fold_reshape},
      {"Squeeze", &PlanBuilder::fold_reshape},
      {"Unsqueeze", &PlanBuilder::fold_reshape},
      {"Transpose", &PlanBuilder::fold_transpose},
      {"Gather", &PlanBuilder::fold_gather},
      {"Concat", &PlanBuilder::fold_concat},
      {"Slice", &PlanBuilder::fold_slice},
      {"Relu", &PlanBuilder::fold_unary},
      {"Sigmoid", &PlanBuilder::fold_unary},
      {"Tanh", &PlanBuilder::fold_unary},
      {"Neg", &PlanBuilder::fold_unary},
      {"Sqrt", &PlanBuilder::fold_unary},
      {"Floor", &PlanBuilder::fold_unary},
      {"Add", &PlanBuilder::fold_arithmetic},
      {"Sub", &PlanBuilder::fold_arithmetic},
      {"Mul", &PlanBuilder::fold_arithmetic},
      {"Div", &PlanBuilder::fold_arithmetic},
      {"Equal", &PlanBuilder::fold_arithmetic},
      {"Where", &PlanBuilder::fold_where},
      {"Range", &PlanBuilder::fold_range},
    };
    return table;
  }

  Result<Tensor, std::string> fold_op(const Node& n, const Inputs& in) {
    const auto& table = folders();
    const auto folder = table.find(n.op_type);
    if (folder == table.end()) return Err{std::string("cannot fold this operator")};
    return (this->*folder->second)(n, in);
  }

  static Result<const Tensor*, std::string> need(const Inputs& in, size_t k) {
    if (k >= in.size() || !in[k]) return Err{"missing input " + std::to_string(k)};
    return in[k];
  }
  static Result<std::vector<int64_t>, std::string> ints_of(const Tensor& t) {
    if (t.dtype != DType::I64) return Err{std::string("expected an integer tensor")};
    return t.i;
  }

  Result<Tensor, std::string> fold_constant(const Node& n, const Inputs& /*in*/) {
    auto* a = n.attr("value");
    if (!a || a->kind != Attribute::Kind::Tensor) return Err{std::string("only tensor constants are supported")};
    return a->t;
  }

  Result<Tensor, std::string> fold_identity(const Node& /*n*/, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    return *x;
  }

  Result<Tensor, std::string> fold_cast(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    int64_t to = attr_i(n, "to", 0);
    Tensor t;
    t.shape = x->shape;
    if (to == 1) {
      t.dtype = DType::F32;
      for (size_t k = 0; k < static_cast<size_t>(x->numel()); ++k) t.f.push_back(static_cast<float>(get(*x, k)));
    } else if (to == 7 || to == 6 || to == 9) {
      t.dtype = DType::I64;
      for (size_t k = 0; k < static_cast<size_t>(x->numel()); ++k) {
        double v = get(*x, k);
        if (!(std::fabs(v) < 9.2e18)) return Err{std::string("value out of range for an integer")};
        t.i.push_back(to == 9 ? v != 0 : static_cast<int64_t>(v));
      }
    } else {
      return Err{"unsupported cast target " + std::to_string(to)};
    }
    return t;
  }

  Result<Tensor, std::string> fold_constant_of_shape(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* s, need(in, 0));
    JORV_TRY(auto shape, ints_of(*s));
    int64_t count;
    if (!checked_numel(shape, count)) return Err{std::string("bad shape")};
    Tensor t = like(DType::F32, shape);
    if (auto* a = n.attr("value"); a && a->kind == Attribute::Kind::Tensor) {
      if (a->t.numel() != 1) return Err{std::string("the value must hold one element")};
      t = like(a->t.dtype, shape);
      if (t.dtype == DType::F32)
        std::fill(t.f.begin(), t.f.end(), a->t.f[0]);
      else
        std::fill(t.i.begin(), t.i.end(), a->t.i[0]);
    }
    return t;
  }

  Result<Tensor, std::string> fold_reshape(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    JORV_TRY(auto shape, reshaped(n, x->shape));
    Tensor t = *x;
    t.shape = std::move(shape);
    return t;
  }

  Result<Tensor, std::string> fold_transpose(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    JORV_TRY(auto perm, transpose_perm(n, x->shape.size()));
    std::vector<int64_t> shape;
    auto idx = transpose_index(x->shape, perm, shape);
    Tensor t = like(x->dtype, shape);
    for (size_t k = 0; k < idx.size(); ++k) copy_elem(*x, idx[k], t, k);
    return t;
  }

  Result<Tensor, std::string> fold_gather(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    JORV_TRY(const Tensor* ix, need(in, 1));
    JORV_TRY(auto idx, ints_of(*ix));
    int64_t rank = static_cast<int64_t>(x->shape.size());
    int64_t axis = attr_i(n, "axis", 0);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return Err{std::string("axis out of range")};
    int64_t dim = x->shape[static_cast<size_t>(axis)];
    std::vector<int64_t> shape(x->shape.begin(), x->shape.begin() + axis);
    shape.insert(shape.end(), ix->shape.begin(), ix->shape.end());
    shape.insert(shape.end(), x->shape.begin() + axis + 1, x->shape.end());
    int64_t count;
    if (!checked_numel(shape, count)) return Err{std::string("result too large")};
    int64_t outer = 1, inner = 1;
    for (int64_t k = 0; k < axis; ++k) outer *= x->shape[static_cast<size_t>(k)];
    for (int64_t k = axis + 1; k < rank; ++k) inner *= x->shape[static_cast<size_t>(k)];
    Tensor t = like(x->dtype, shape);
    size_t at = 0;
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j : idx) {
        if (j < 0) j += dim;
        if (j < 0 || j >= dim) return Err{std::string("index out of range")};
        for (int64_t q = 0; q < inner; ++q) copy_elem(*x, static_cast<size_t>((o * dim + j) * inner + q), t, at++);
      }
    return t;
  }

  Result<Tensor, std::string> fold_concat(const Node& n, const Inputs& in) {
    std::vector<const Tensor*> parts;
    for (auto* p : in)
      if (p) parts.push_back(p);
    if (parts.empty()) return Err{std::string("no inputs")};
    int64_t rank = static_cast<int64_t>(parts[0]->shape.size());
    int64_t axis = attr_i(n, "axis", 0);
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return Err{std::string("axis out of range")};
    auto shape = parts[0]->shape;
    shape[static_cast<size_t>(axis)] = 0;
    for (auto* p : parts) {
      if (p->dtype != parts[0]->dtype || p->shape.size() != shape.size()) return Err{std::string("inputs differ")};
      for (int64_t k = 0; k < rank; ++k)
        if (k != axis && p->shape[static_cast<size_t>(k)] != shape[static_cast<size_t>(k)])
          return Err{std::string("inputs differ")};
      shape[static_cast<size_t>(axis)] += p->shape[static_cast<size_t>(axis)];
      if (shape[static_cast<size_t>(axis)] > kMaxElements) return Err{std::string("result too large")};
    }
    int64_t count;
    if (!checked_numel(shape, count)) return Err{std::string("result too large")};
    int64_t outer = 1;
    for (int64_t k = 0; k < axis; ++k) outer *= shape[static_cast<size_t>(k)];
    Tensor t = like(parts[0]->dtype, shape);
    size_t at = 0;
    for (int64_t o = 0; o < outer; ++o)
      for (auto* p : parts) {
        int64_t chunk = outer ? p->numel() / outer : 0;
        for (int64_t q = 0; q < chunk; ++q) copy_elem(*p, static_cast<size_t>(o * chunk + q), t, at++);
      }
    return t;
  }

  Result<Tensor, std::string> fold_slice(const Node& n, const Inputs& in) {
    JORV_TRY(const Tensor* x, need(in, 0));
    std::vector<int64_t> starts, ends, axes, steps;
    if (in.size() > 1) {
      JORV_TRY(const Tensor* s, need(in, 1));
      JORV_TRY(const Tensor* e, need(in, 2));
      JORV_TRY(starts, ints_of(*s));
      JORV_TRY(ends, ints_of(*e));
      if (in.size() > 3 && in[3]) {
        JORV_TRY(axes, ints_of(*in[3]));
      }
      if (in.size() > 4 && in[4]) {
        JORV_TRY(steps, ints_of(*in[4]));
      }
    } else {
      starts = attr_ints(n, "starts");
      ends = attr_ints(n, "ends");
      axes = attr_ints(n, "axes");
    }
    size_t rank = x->shape.size();
    if (axes.empty())
      for (size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
      return Err{std::string("starts, ends, axes and steps differ in length")};
    std::vector<int64_t> st(rank, 0), step(rank, 1), count(rank);
    for (size_t k = 0; k < rank; ++k) count[k] = x->shape[k];
    for (size_t k = 0; k < starts.size(); ++k) {
      int64_t a = axes[k] < 0 ? axes[k] + static_cast<int64_t>(rank) : axes[k];
      if (a < 0 || a >= static_cast<int64_t>(rank)) return Err{std::string("axis out of range")};
      int64_t dim = x->shape[static_cast<size_t>(a)];
      int64_t s = starts[k], e = ends[k], p = steps[k];
      if (p == 0) return Err{std::string("step 0")};
      if (s < 0) s = s < -dim ? -1 : s + dim;  // keep huge negatives from overflowing
      if (e < 0) e = e < -dim ? -1 : e + dim;
      if (p > 0) {
        s = std::clamp<int64_t>(s, 0, dim);
        e = std::clamp<int64_t>(e, 0, dim);
      } else {
        s = std::clamp<int64_t>(s, -1, dim - 1);
        e = std::clamp<int64_t>(e, -1, dim - 1);
      }
      int64_t c = p > 0 ? (e > s ? (e - s + p - 1) / p : 0) : (s > e ? (s - e + (-p) - 1) / (-p) : 0);
      st[static_cast<size_t>(a)] = s;
      step[static_cast<size_t>(a)] = p;
      count[static_cast<size_t>(a)] = c;
    }
    Tensor t = like(x->dtype, count);
    auto xs = strides_of(x->shape);
    std::vector<int64_t> pos(rank, 0);
    int64_t total = t.numel();
    for (int64_t e = 0; e < total; ++e) {
      int64_t off = 0;
      for (size_t k = 0; k < rank; ++k) off += (st[k] + pos[k] * step[k]) * xs[k];
      copy_elem(*x, static_cast<size_t>(off), t, static_cast<size_t>(e));
      for (size_t k = rank; k-- > 0;) {
        if (++pos[k] < count[k]) break;
        pos[k] = 0;
      }
    }
    return t;
  }

  Result<Tensor, std::string> fold_unary(const Node& n, const Inputs& in) {
    const std::string& op = n.op_type;
    JORV_TRY(const Tensor* x, need(in, 0));
    Tensor t = *x;
    for (size_t k = 0; k < static_cast<size_t>(t.numel()); ++k) {
      if (t.dtype == DType::I64) {
        if (op == "Relu") t.i[k] = std::max<int64_t>(t.i[k], 0);
        else if (op == "Neg") t.i[k] = t.i[k] == INT64_MIN ? INT64_MAX : -t.i[k];
        else if (op != "Floor") return Err{std::string("not defined for integers")};
      } else {
        float& v = t.f[k];
        if (op == "Relu") v = v > 0 ? v : 0;
        else if (op == "Sigmoid") v = sigmoid(v);
        else if (op == "Tanh") v = std::tanh(v);
        else if (op == "Neg") v = -v;
        else if (op == "Sqrt") v = std::sqrt(v);
        else v = std::floor(v);
      }
    }
    return t;
  }

  Result<Tensor, std::string> fold_arithmetic(const Node& n, const Inputs& in) {
    const std::string& op = n.op_type;
    JORV_TRY(const Tensor* a, need(in, 0));
    JORV_TRY(const Tensor* b, need(in, 1));
    if (a->dtype != b->dtype) return Err{std::string("operand types differ")};
    std::vector<int64_t> shape;
    int64_t count;
    if (!broadcast_shape(a->shape, b->shape, shape) || !checked_numel(shape, count))
      return Err{std::string("shapes do not broadcast")};
    auto ia = broadcast_index(a->shape, shape);
    auto ib = broadcast_index(b->shape, shape);
    Tensor t = like(op == "Equal" ? DType::I64 : a->dtype, shape);
    for (size_t k = 0; k < ia.size(); ++k) {
      if (op == "Equal") {
        t.i[k] = get(*a, ia[k]) == get(*b, ib[k]);
      } else if (a->dtype == DType::F32) {
        BinaryOp bo = op == "Add" ? BinaryOp::Add : op == "Sub" ? BinaryOp::Sub : op == "Mul" ? BinaryOp::Mul : BinaryOp::Div;
        t.f[k] = apply(bo, a->f[ia[k]], b->f[ib[k]]);
      } else {
        int64_t x = a->i[ia[k]], y = b->i[ib[k]], r = 0;
        bool bad = false;
        if (op == "Add") bad = __builtin_add_overflow(x, y, &r);
        else if (op == "Sub") bad = __builtin_sub_overflow(x, y, &r);
        else if (op == "Mul") bad = __builtin_mul_overflow(x, y, &r);
        else if (y == 0 || (x == INT64_MIN && y == -1)) bad = true;
        else r = x / y;
        if (bad) return Err{std::string("integer overflow or division by zero")};
        t.i[k] = r;
      }
    }
    return t;
  }

  Result<Tensor, std::string> fold_where(const Node& /*n*/, const Inputs& in) {
    JORV_TRY(const Tensor* c, need(in, 0));
    JORV_TRY(const Tensor* a, need(in, 1));
    JORV_TRY(const Tensor* b, need(in, 2));
    if (a->dtype != b->dtype) return Err{std::string("operand types differ")};
    std::vector<int64_t> s1, shape;
    int64_t count;
    if (!broadcast_shape(c->shape, a->shape, s1) || !broadcast_shape(s1, b->shape, shape) ||
        !checked_numel(shape, count))
      return Err{std::string("shapes do not broadcast")};
    auto ic = broadcast_index(c->shape, shape), ia = broadcast_index(a->shape, shape),
         ib = broadcast_index(b->shape, shape);
    Tensor t = like(a->dtype, shape);
    for (size_t k = 0; k < ic.size(); ++k) {
      if (get(*c, ic[k]) != 0)
        copy_elem(*a, ia[k], t, k);
      else
        copy_elem(*b, ib[k], t, k);
    }
    return t;
  }

  Result<Tensor, std::string> fold_range(const Node& /*n*/, const Inputs& in) {
    JORV_TRY(const Tensor* s, need(in, 0));
    JORV_TRY(const Tensor* l, need(in, 1));
    JORV_TRY(const Tensor* d, need(in, 2));
    if (s->numel() != 1 || l->numel() != 1 || d->numel() != 1 || s->dtype != DType::I64)
      return Err{std::string("only integer scalar ranges are supported")};
    int64_t start = s->i[0], limit = l->i[0], delta = d->i[0];
    if (delta == 0) return Err{std::string("delta 0")};
    Tensor t;
    t.dtype = DType::I64;
    for (int64_t v = start; delta > 0 ? v < limit : v > limit; v += delta) {
      t.i.push_back(v);
      if (t.i.size() > 1u << 20) return Err{std::string("range too long")};
    }
    t.shape = {static_cast<int64_t>(t.i.size())};
    return t;
  }

  const OnnxGraph& g_;
  std::unique_ptr<Plan> plan_ = std::make_unique<Plan>();
  std::map<std::string, Val> vals_;
  size_t arena_ = 0;
  bool too_large_ = false;
};

size_t Plan::state_floats() const {
  size_t n = 0;
  for (const auto& r : init_)
    if (r.is_state) n += r.values.size();
  return n;
}

Result<std::shared_ptr<const Plan>, std::string> compile(const OnnxGraph& graph, std::string name) {
  PlanBuilder b(graph, std::move(name));
  return b.build();
}

RunState::RunState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {
  arena_.assign(plan_->arena_size_, 0.0f);
  for (const auto& r : plan_->init_) std::copy(r.values.begin(), r.values.end(), arena_.begin() + static_cast<ptrdiff_t>(r.offset));
}

Result<Unit, std::string> RunState::step(std::span<const std::span<const float>> inputs) {
  const auto& ports = plan_->inputs_;
  if (inputs.size() != ports.size())
    return Err{"network " + plan_->name_ + " expects " + std::to_string(ports.size()) + " inputs, got " +
               std::to_string(inputs.size())};
  for (size_t k = 0; k < ports.size(); ++k)
    if (inputs[k].size() != ports[k].size)
      return Err{"input '" + ports[k].name + "' of network " + plan_->name_ + " needs " +
                 std::to_string(ports[k].size) + " values, got " + std::to_string(inputs[k].size())};
  float* a = arena_.data();
  for (size_t k = 0; k < ports.size(); ++k)
    std::memcpy(a + ports[k].offset, inputs[k].data(), ports[k].size * sizeof(float));
  for (const auto& kern : plan_->kernels_) kern->run(a);
  return Unit{};
}

std::span<const float> RunState::output(size_t index) const {
  const auto& p = plan_->outputs_.at(index);
  return std::span<const float>(arena_.data() + p.offset, p.size);
}

}  // namespace enhancer::nn
