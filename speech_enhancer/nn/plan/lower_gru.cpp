// GRU on streamed data: one time step per run, the hidden state kept in the run state (initialised from
// the node's initial hidden state, or zeros). Only a forward, unclipped GRU with the standard activations
// can be streamed this way.
#include <memory>

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/kernels/gru.hpp"
#include "speech_enhancer/nn/plan/lower.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

namespace {

// The constant weight inputs of the node, pointing at tensors the builder holds rather than at
// copies of them; b stays null when the node names no bias.
struct GruWeights {
  const Tensor* w = nullptr;
  const Tensor* r = nullptr;
  const Tensor* b = nullptr;  // optional
};

Result<GruWeights, std::string> gru_weights(PlanBuilder& b, const Node& n) {
  GruWeights g;
  JORV_TRY(g.w, b.const_input(n, 1, "W"));
  JORV_TRY(g.r, b.const_input(n, 2, "R"));
  // Input 3 is read only when the node names it, so a missing or empty name leaves the bias null,
  // while W and R must be present and constant.
  if (PlanBuilder::has_input(n, 3)) {
    JORV_TRY(g.b, b.const_input(n, 3, "B"));
  }
  return g;
}

Status streamable(const Node& n) {
  // Each refusal names a feature that would change the step: input 4, a direction other than
  // forward (a missing attribute counts as forward), any clip or activations attribute, even one
  // listing the defaults, and any layout but 0.
  if (PlanBuilder::has_input(n, 4)) return fail("sequence lengths are not supported");
  if (const Attribute* a = n.attr("direction"); a && a->s != "forward")
    return fail("only forward GRUs can be streamed");
  if (n.attr("clip") || n.attr("activations")) return fail("clip and custom activations are not supported");
  if (attr_int(n, "layout", 0) != 0) return fail("layout 1 is not supported");
  return Unit{};
}

// Input [1, batch, in_dim]; W [1, 3H, in_dim], R [1, 3H, H], B [1, 6H].
Result<GruKernel::Layout, std::string> gru_layout(const Node& n, const std::vector<int64_t>& x, const GruWeights& g) {
  int64_t H = attr_int(n, "hidden_size", 0);
  if (x.size() != 3 || x[0] != 1) return Err{std::string("input must be [time, batch, features]")};
  int64_t B = x[1], I = x[2];
  // Example: hidden_size 4 and input [1, 2, 10] need W [1, 12, 10], R [1, 12, 4] and, if given, B
  // [1, 24]. The bound on H keeps 3 * H and 6 * H far from overflow, and a missing hidden_size
  // reads as 0 and fails here.
  if (H <= 0 || H > 65536 || g.w->dtype != DType::F32 || g.r->dtype != DType::F32 ||
      g.w->shape != std::vector<int64_t>{1, 3 * H, I} || g.r->shape != std::vector<int64_t>{1, 3 * H, H} ||
      (g.b && (g.b->dtype != DType::F32 || g.b->shape != std::vector<int64_t>{1, 6 * H})))
    return Err{"weights do not fit hidden size " + std::to_string(H) + " and input " + shape_text(x)};
  return GruKernel::Layout{B, I, H, attr_int(n, "linear_before_reset", 0) != 0};
}

Result<std::vector<float>, std::string> initial_state(PlanBuilder& b, const Node& n, const GruKernel::Layout& l) {
  // The state starts as zeros of batch * hidden floats unless input 5 is given; that input must be
  // a constant float [1, batch, hidden], and its data then replaces the zeros.
  std::vector<float> h0(static_cast<size_t>(l.batch * l.hidden), 0.0f);
  if (PlanBuilder::has_input(n, 5)) {
    JORV_TRY(const Tensor* init, b.const_input(n, 5, "the initial hidden state"));
    if (init->dtype != DType::F32 || init->shape != std::vector<int64_t>{1, l.batch, l.hidden})
      return Err{std::string("the initial hidden state does not fit")};
    h0 = init->f;
  }
  return h0;
}

}  // namespace

Status lower_gru(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(GruWeights g, gru_weights(b, n));
  JORV_TRY_VOID(streamable(n));
  JORV_TRY(GruKernel::Layout l, gru_layout(n, x->shape, g));
  JORV_TRY(std::vector<float> h0, initial_state(b, n, l));
  GruKernel::Places p{};
  p.x = x->off;
  size_t state_size = h0.size();
  // add_state makes each run state start this region with h0.
  p.state = b.alloc(state_size);
  b.add_state(p.state, std::move(h0));
  p.gx = b.alloc(static_cast<size_t>(3 * l.hidden));
  p.gh = b.alloc(static_cast<size_t>(3 * l.hidden));
  // The plan keeps copies of the weights, and the kernel gets pointers into those copies.
  const float* wp = b.keep(g.w->f);
  const float* rp = b.keep(g.r->f);
  const float* bp = g.b ? b.keep(g.b->f) : nullptr;
  p.y = b.define(n, 0, {1, 1, l.batch, l.hidden}).off;
  // Y_h gets its own named output only when the node lists a second output; otherwise the kernel
  // still receives an unnamed region of the same size.
  p.yh =
      n.outputs.size() > 1 && !n.outputs[1].empty() ? b.define(n, 1, {1, l.batch, l.hidden}).off : b.alloc(state_size);
  b.add_kernel(std::make_unique<GruKernel>(l, p, wp, rp, bp));
  return Unit{};
}

}  // namespace enhancer::nn
