// Folders that make values: Constant, Cast, ConstantOfShape and Range.
#include <algorithm>
#include <cmath>

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/fold/fold.hpp"
#include "speech_enhancer/nn/fold/tensors.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

// Inputs are ignored. The result is the "value" attribute's tensor. A Constant whose value comes
// in any other attribute kind, or that has no "value", is rejected.
FoldResult fold_constant(const Node& n, const FoldInputs& /*in*/) {
  const Attribute* a = n.attr("value");
  if (!a || a->kind != Attribute::Kind::Tensor) return Err{std::string("only tensor constants are supported")};
  return a->t;
}

namespace {

// Every integer target is stored as I64. For bool each element becomes 0 or 1, and for the others
// it is truncated toward zero, so -2.7 becomes -2.
FoldResult cast_to_integer(const Tensor& x, bool to_bool) {
  Tensor t;
  t.shape = x.shape;
  t.dtype = DType::I64;
  for (size_t k = 0; k < static_cast<size_t>(x.numel()); ++k) {
    double v = get(x, k);
    // The negated test also rejects NaN, because every comparison with NaN is false. The bound
    // stays below the int64 limit, so the cast below cannot overflow.
    if (!(std::fabs(v) < 9.2e18)) return Err{std::string("value out of range for an integer")};
    t.i.push_back(to_bool ? v != 0 : static_cast<int64_t>(v));
  }
  return t;
}

}  // namespace

FoldResult fold_cast(const Node& n, const FoldInputs& in) {
  JORV_TRY(const Tensor* x, need(in, 0));
  int64_t to = attr_int(n, "to", 0);
  // Targets 7, 6 and 9 are handled above. Any target other than 1 fails, and target 1 converts
  // each element to float through double.
  if (to == 7 || to == 6 || to == 9) return cast_to_integer(*x, to == 9);  // INT64, INT32, BOOL
  if (to != 1) return Err{"unsupported cast target " + std::to_string(to)};  // FLOAT
  Tensor t;
  t.shape = x->shape;
  t.dtype = DType::F32;
  for (size_t k = 0; k < static_cast<size_t>(x->numel()); ++k) t.f.push_back(static_cast<float>(get(*x, k)));
  return t;
}

// The shape input is validated by checked_numel before anything is allocated. Without a "value"
// attribute the result is zero floats. A one-element value sets both the element type and the
// fill.
FoldResult fold_constant_of_shape(const Node& n, const FoldInputs& in) {
  JORV_TRY(const Tensor* s, need(in, 0));
  JORV_TRY(auto shape, ints_of(*s));
  int64_t count;
  if (!checked_numel(shape, count)) return Err{std::string("bad shape")};
  Tensor t = like(DType::F32, shape);
  if (const Attribute* a = n.attr("value"); a && a->kind == Attribute::Kind::Tensor) {
    if (a->t.numel() != 1) return Err{std::string("the value must hold one element")};
    t = like(a->t.dtype, shape);
    if (t.dtype == DType::F32) std::fill(t.f.begin(), t.f.end(), a->t.f[0]);
    else std::fill(t.i.begin(), t.i.end(), a->t.i[0]);
  }
  return t;
}

FoldResult fold_range(const Node& /*n*/, const FoldInputs& in) {
  JORV_TRY(const Tensor* s, need(in, 0));
  JORV_TRY(const Tensor* l, need(in, 1));
  JORV_TRY(const Tensor* d, need(in, 2));
  for (const Tensor* t : {s, l, d})
    if (t->numel() != 1 || t->dtype != DType::I64) return Err{std::string("only integer scalar ranges are supported")};
  int64_t start = s->i[0], limit = l->i[0], delta = d->i[0];
  if (delta == 0) return Err{std::string("delta 0")};
  Tensor t;
  t.dtype = DType::I64;
  // The loop test follows the sign of delta. For example, start 5, limit 0 and delta -2 give 5, 3,
  // 1. When start is already past limit, the result is an empty [0] tensor.
  for (int64_t v = start; delta > 0 ? v < limit : v > limit; v += delta) {
    t.i.push_back(v);
    // Stops once the range holds more than 2^20 elements, so a huge range fails instead of
    // exhausting memory.
    if (t.i.size() > 1u << 20) return Err{std::string("range too long")};
  }
  t.shape = {static_cast<int64_t>(t.i.size())};
  return t;
}

}  // namespace enhancer::nn
