// Lowerings of the products with constant weights: Einsum (the grouped linear layers) and MatMul. Both keep
// their weights transposed, so that each output element is one dot product over contiguous memory.
#include <algorithm>
#include <memory>

#include "speech_enhancer/nn/kernels/linear.hpp"
#include "speech_enhancer/nn/plan/lower.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

namespace {

// [G, I, H] → [G, H, I].
std::vector<float> transpose_groups(const Tensor& w) {
  int64_t G = w.shape[0], I = w.shape[1], Hd = w.shape[2];
  std::vector<float> wt(w.f.size());
  for (int64_t g = 0; g < G; ++g)
    for (int64_t i = 0; i < I; ++i)
      for (int64_t h = 0; h < Hd; ++h)
        wt[static_cast<size_t>((g * Hd + h) * I + i)] = w.f[static_cast<size_t>((g * I + i) * Hd + h)];
  return wt;
}

}  // namespace

Status lower_einsum(PlanBuilder& b, const Node& n) {
  std::string eq;
  if (const Attribute* a = n.attr("equation")) eq = a->s;
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  if (eq != "btgi,gih->btgh") return fail("unsupported equation '" + eq + "'");
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(const Tensor* w, b.const_input(n, 1, "the weights"));
  if (x->shape.size() != 4 || w->shape.size() != 3 || w->dtype != DType::F32 || x->shape[2] != w->shape[0] ||
      x->shape[3] != w->shape[1])
    return fail("weights " + shape_text(w->shape) + " do not fit input " + shape_text(x->shape));
  int64_t G = w->shape[0], I = w->shape[1], Hd = w->shape[2];
  const float* wp = b.keep(transpose_groups(*w));
  int64_t rows = x->shape[0] * x->shape[1];
  size_t in = x->off;
  Value& y = b.define(n, 0, {x->shape[0], x->shape[1], G, Hd});
  b.add_kernel(std::make_unique<GroupedLinearKernel>(rows, G, I, Hd, in, y.off, wp));
  return Unit{};
}

Status lower_matmul(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(const Tensor* w, b.const_input(n, 1, "the second operand"));
  if (w->shape.size() != 2 || w->dtype != DType::F32 || x->shape.empty() || x->shape.back() != w->shape[0])
    return fail("operands " + shape_text(x->shape) + " and " + shape_text(w->shape) + " do not fit");
  int64_t K = w->shape[0], Nn = w->shape[1];
  std::vector<float> wt(w->f.size());
  for (int64_t k = 0; k < K; ++k)
    for (int64_t j = 0; j < Nn; ++j) wt[static_cast<size_t>(j * K + k)] = w->f[static_cast<size_t>(k * Nn + j)];
  const float* wp = b.keep(std::move(wt));
  auto shape = x->shape;
  shape.back() = Nn;
  // The leading axes' product rather than numel / K, which an empty inner axis (K = 0) would divide by zero.
  int64_t rows = numel(std::vector<int64_t>(x->shape.begin(), x->shape.end() - 1));
  size_t in = x->off;
  Value& y = b.define(n, 0, shape);
  b.add_kernel(std::make_unique<GroupedLinearKernel>(rows, 1, K, Nn, in, y.off, wp));
  return Unit{};
}

}  // namespace enhancer::nn
