// Lowerings of Shape, the activations, arithmetic, the views and Transpose.
#include <memory>

#include "speech_enhancer/nn/plan/lower.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

// Shape needs only the input's shape, which is known at load time even for streamed data.
Status lower_shape(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * v, b.input(n, 0));
  Value out;
  out.is_const = true;
  out.dtype = DType::I64;
  out.c.dtype = DType::I64;
  out.c.shape = {static_cast<int64_t>(v->shape.size())};
  out.c.i = v->shape;
  out.shape = out.c.shape;
  b.set(n, 0, std::move(out));
  return Unit{};
}

Status lower_unary(PlanBuilder& b, const Node& n, UnaryOp op) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  auto shape = x->shape;
  size_t in = x->off;
  Value& y = b.define(n, 0, shape);
  b.add_kernel(std::make_unique<UnaryKernel>(op, in, y.off, static_cast<size_t>(numel(shape))));
  return Unit{};
}

namespace {

// An operand of an arithmetic kernel: a constant the plan keeps, or float data in the arena.
Result<Src, std::string> operand(PlanBuilder& b, const Value& v) {
  if (v.is_const) {
    if (v.c.dtype != DType::F32) return Err{std::string("integer tensor used as data")};
    return Src{b.keep(v.c.f), 0};
  }
  if (v.dtype != DType::F32) return Err{std::string("integer tensor used as data")};
  return Src{nullptr, v.off};
}

}  // namespace

Status lower_binary(PlanBuilder& b, const Node& n, BinaryOp op) {
  JORV_TRY(Value * x, b.input(n, 0));
  JORV_TRY(Value * z, b.input(n, 1));
  if (x->history || z->history) return fail("a time-padded tensor may only feed a convolution");
  std::vector<int64_t> shape;
  int64_t count;
  if (!broadcast_shape(x->shape, z->shape, shape) || !checked_numel(shape, count))
    return fail("shapes do not broadcast");
  JORV_TRY(Src sx, operand(b, *x));
  JORV_TRY(Src sz, operand(b, *z));
  std::vector<uint32_t> ix, iz;
  if (x->shape != shape) ix = broadcast_index(x->shape, shape);
  if (z->shape != shape) iz = broadcast_index(z->shape, shape);
  Value& y = b.define(n, 0, shape);
  b.add_kernel(std::make_unique<BinaryKernel>(op, sx, sz, y.off, static_cast<size_t>(numel(shape)), std::move(ix),
                                              std::move(iz)));
  return Unit{};
}

Status lower_view(PlanBuilder& b, const Node& n, ViewOp op) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(auto shape, view_shape(op, n, x->shape, [&](std::string_view what) { return b.const_input(n, 1, what); }));
  Value y = *x;  // same data, new shape: no copy at run time
  y.shape = std::move(shape);
  b.set(n, 0, std::move(y));
  return Unit{};
}

Status lower_transpose(PlanBuilder& b, const Node& n) {
  JORV_TRY(Value * x, b.runtime_input(n, 0));
  JORV_TRY(auto perm, transpose_perm(n, x->shape.size()));
  std::vector<int64_t> shape;
  auto idx = transpose_index(x->shape, perm, shape);
  size_t in = x->off;
  Value& y = b.define(n, 0, shape);
  b.add_kernel(std::make_unique<GatherKernel>(in, y.off, std::move(idx)));
  return Unit{};
}

}  // namespace enhancer::nn
