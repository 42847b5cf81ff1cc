// Folders of element-wise arithmetic: the activations and Neg, Sqrt, Floor; Add, Sub, Mul, Div; Equal and
// Where. Integer arithmetic is checked: an overflow or a division by zero is an error, not a wrapped value.
#include <algorithm>
#include <climits>
#include <cmath>

#include "speech_enhancer/nn/fold/fold.hpp"
#include "speech_enhancer/nn/fold/tensors.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

namespace {

// The trailing return is reached only for a value outside the enum's cases.
float unary(FoldUnaryOp op, float v) {
  switch (op) {
    case FoldUnaryOp::Relu: return v > 0 ? v : 0;
    case FoldUnaryOp::Sigmoid: return sigmoid(v);
    case FoldUnaryOp::Tanh: return std::tanh(v);
    case FoldUnaryOp::Neg: return -v;
    case FoldUnaryOp::Sqrt: return std::sqrt(v);
    case FoldUnaryOp::Floor: return std::floor(v);
  }
  return v;
}

// Relu clamps at zero, Floor leaves integers unchanged, and Neg maps INT64_MIN to INT64_MAX
// because its negation does not fit. The other ops are errors unless there is nothing to compute.
Result<Unit, std::string> unary_integers(FoldUnaryOp op, std::vector<int64_t>& values) {
  switch (op) {
    case FoldUnaryOp::Relu:
      for (auto& v : values) v = std::max<int64_t>(v, 0);
      return Unit{};
    case FoldUnaryOp::Neg:
      for (auto& v : values) v = v == INT64_MIN ? INT64_MAX : -v;
      return Unit{};
    case FoldUnaryOp::Floor: return Unit{};
    default:
      if (values.empty()) return Unit{};
      return Err{std::string("not defined for integers")};
  }
}

}  // namespace

// Works on a copy of the input; any dtype other than I64 is treated as floats in t.f.
FoldResult fold_unary(const Node& /*n*/, const FoldInputs& in, FoldUnaryOp op) {
  JORV_TRY(const Tensor* x, need(in, 0));
  Tensor t = *x;
  if (t.dtype == DType::I64) {
    JORV_TRY_VOID(unary_integers(op, t.i));
    return t;
  }
  for (float& v : t.f) v = unary(op, v);
  return t;
}

namespace {

// Two operands of one element type broadcast against each other: the result's shape and, for each of its
// elements, the element of each operand.
struct Broadcast {
  // ia and ib hold, for each flat element of the result, the flat index of the matching element in
  // a and in b.
  std::vector<int64_t> shape;
  std::vector<uint32_t> ia, ib;
};

// For example, shapes [2,1] and [3] give [2,3] with ia = 0,0,0,1,1,1 and ib = 0,1,2,0,1,2. A shape
// whose element count overflows is refused here with the same message as a mismatch.
Result<Broadcast, std::string> broadcast(const Tensor& a, const Tensor& b) {
  if (a.dtype != b.dtype) return Err{std::string("operand types differ")};
  Broadcast r;
  int64_t count;
  if (!broadcast_shape(a.shape, b.shape, r.shape) || !checked_numel(r.shape, count))
    return Err{std::string("shapes do not broadcast")};
  r.ia = broadcast_index(a.shape, r.shape);
  r.ib = broadcast_index(b.shape, r.shape);
  return r;
}

// Division by zero and INT64_MIN / -1, whose quotient does not fit, both fail; otherwise C++
// truncates toward zero, so -7 / 2 is -3.
bool integer_op(BinaryOp op, int64_t x, int64_t y, int64_t& r) {
  switch (op) {
    case BinaryOp::Add: return !__builtin_add_overflow(x, y, &r);
    case BinaryOp::Sub: return !__builtin_sub_overflow(x, y, &r);
    case BinaryOp::Mul: return !__builtin_mul_overflow(x, y, &r);
    case BinaryOp::Div:
      if (y == 0 || (x == INT64_MIN && y == -1)) return false;
      r = x / y;
      return true;
  }
  return false;
}

}  // namespace

// The result takes a's type; the first element that overflows or divides by zero fails the whole
// fold, and no partial tensor is returned.
FoldResult fold_arithmetic(const Node& /*n*/, const FoldInputs& in, BinaryOp op) {
  JORV_TRY(const Tensor* a, need(in, 0));
  JORV_TRY(const Tensor* b, need(in, 1));
  JORV_TRY(Broadcast bc, broadcast(*a, *b));
  Tensor t = like(a->dtype, bc.shape);
  for (size_t k = 0; k < bc.ia.size(); ++k) {
    if (a->dtype == DType::F32) {
      t.f[k] = apply(op, a->f[bc.ia[k]], b->f[bc.ib[k]]);
    } else {
      int64_t r = 0;
      if (!integer_op(op, a->i[bc.ia[k]], b->i[bc.ib[k]], r))
        return Err{std::string("integer overflow or division by zero")};
      t.i[k] = r;
    }
  }
  return t;
}

FoldResult fold_equal(const Node& /*n*/, const FoldInputs& in) {
  JORV_TRY(const Tensor* a, need(in, 0));
  JORV_TRY(const Tensor* b, need(in, 1));
  JORV_TRY(Broadcast bc, broadcast(*a, *b));
  Tensor t = like(DType::I64, bc.shape);
  // The result is I64 holding 1 where the operands are equal and 0 elsewhere, each element read
  // through get.
  for (size_t k = 0; k < bc.ia.size(); ++k) t.i[k] = get(*a, bc.ia[k]) == get(*b, bc.ib[k]);
  return t;
}

FoldResult fold_where(const Node& /*n*/, const FoldInputs& in) {
  JORV_TRY(const Tensor* c, need(in, 0));
  JORV_TRY(const Tensor* a, need(in, 1));
  JORV_TRY(const Tensor* b, need(in, 2));
  if (a->dtype != b->dtype) return Err{std::string("operand types differ")};
  std::vector<int64_t> s1, shape;
  int64_t count;
  // The condition is broadcast against a, then that shape against b, so all three may differ in
  // shape; only a and b must share a type, and c may be either type.
  if (!broadcast_shape(c->shape, a->shape, s1) || !broadcast_shape(s1, b->shape, shape) || !checked_numel(shape, count))
    return Err{std::string("shapes do not broadcast")};
  auto ic = broadcast_index(c->shape, shape), ia = broadcast_index(a->shape, shape),
       ib = broadcast_index(b->shape, shape);
  Tensor t = like(a->dtype, shape);
  for (size_t k = 0; k < ic.size(); ++k) {
    // Any nonzero condition element picks a, and zero picks b.
    if (get(*c, ic[k]) != 0) copy_elem(*a, ia[k], t, k);
    else copy_elem(*b, ib[k], t, k);
  }
  return t;
}

}  // namespace enhancer::nn
