/*
 * Computes the output shapes of the view operators and checks Transpose permutations, without
 * touching element data. view_shape dispatches on ViewOp. A constant second operand is fetched
 * through the ConstantInput callback only for Reshape, or for Squeeze and Unsqueeze when they have
 * no axes attribute. Every failure comes back as an error message instead of a shape.
 */
#include "speech_enhancer/nn/layout.hpp"

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

namespace {

// The result always has rank 2: the product of the dimensions before axis, then the remainder. For
// example, [2,3,4] with axis 1 gives [2,12]. axis equal to the rank gives [total,1], and a zero
// lead gives a second dimension of 0.
ShapeResult flatten_shape(const Node& n, const Shape& in) {
  int64_t total = numel(in);
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += static_cast<int64_t>(in.size());
  if (axis < 0 || axis > static_cast<int64_t>(in.size())) return Err{std::string("axis out of range")};
  int64_t lead = 1;
  for (int64_t k = 0; k < axis; ++k) lead *= in[static_cast<size_t>(k)];
  return Shape{lead, lead ? total / lead : 0};
}

// Resolves the 0 (copy the input's dimension) and the one -1 (whatever is left) of a target shape.
ShapeResult reshape_shape(const Shape& in, const ConstantInput& second) {
  JORV_TRY(const Tensor* s, second("the target shape"));
  if (s->dtype != DType::I64) return Err{std::string("the target shape is not an integer tensor")};
  int64_t total = numel(in);
  Shape out = s->i;
  int64_t known = 1, infer = -1;
  for (size_t k = 0; k < out.size(); ++k) {
    // A 0 is resolved first, so it never counts as a negative or inferred dimension.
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
      // Checks the product against kMaxElements before multiplying, so it cannot overflow. Zero
      // dimensions skip the division.
      if (out[k] != 0 && known > kMaxElements / out[k]) return Err{std::string("target shape too large")};
      known *= out[k];
    }
  }
  if (infer >= 0) {
    // For example, input [2,3,4] (24 elements) with target [4,-1] gives known 4, so -1 becomes 6.
    // A known product of 0 leaves nothing to infer.
    if (known == 0 || total % known != 0) return Err{std::string("cannot infer the target shape")};
    out[static_cast<size_t>(infer)] = total / known;
  }
  if (numel(out) != total) return Err{"cannot reshape " + shape_text(in) + " into " + shape_text(out)};
  return out;
}

// Squeeze and Unsqueeze take their axes from an attribute (before opset 13) or from a constant input.
ShapeResult axes_of(const Node& n, const ConstantInput& second) {
  Shape axes = attr_ints(n, "axes");
  // The callback runs only when the attribute is empty and the node names a non-empty second
  // input.
  if (axes.empty() && n.inputs.size() > 1 && !n.inputs[1].empty()) {
    JORV_TRY(const Tensor* t, second("the axes"));
    if (t->dtype != DType::I64) return Err{std::string("axes must be integers")};
    axes = t->i;
  }
  return axes;
}

ShapeResult squeeze_shape(const Shape& in, const Shape& axes) {
  std::vector<bool> drop(in.size(), false);
  // Without axes, every length-1 dimension is dropped.
  if (axes.empty()) {
    for (size_t k = 0; k < in.size(); ++k) drop[k] = in[k] == 1;
  }
  for (int64_t a : axes) {
    if (a < 0) a += static_cast<int64_t>(in.size());
    if (a < 0 || a >= static_cast<int64_t>(in.size())) return Err{std::string("axis out of range")};
    if (in[static_cast<size_t>(a)] != 1) return Err{std::string("squeezed axis is not of length 1")};
    drop[static_cast<size_t>(a)] = true;
  }
  Shape out;
  for (size_t k = 0; k < in.size(); ++k)
    if (!drop[k]) out.push_back(in[k]);
  return out;
}

ShapeResult unsqueeze_shape(const Shape& in, const Shape& axes) {
  // The output rank is the input rank plus the number of axes, and negative axes count from the
  // output rank. For example, [3,4] with axes [0,-1] gives rank 4, ones at 0 and 3, and [1,3,4,1].
  // A repeated axis is an error.
  int64_t rank = static_cast<int64_t>(in.size() + axes.size());
  std::vector<bool> add(static_cast<size_t>(rank), false);
  for (int64_t a : axes) {
    if (a < 0) a += rank;
    if (a < 0 || a >= rank || add[static_cast<size_t>(a)]) return Err{std::string("axis out of range")};
    add[static_cast<size_t>(a)] = true;
  }
  Shape out;
  size_t src = 0;
  for (int64_t k = 0; k < rank; ++k) out.push_back(add[static_cast<size_t>(k)] ? 1 : in.at(src++));
  return out;
}

}  // namespace

ShapeResult view_shape(ViewOp op, const Node& n, const Shape& in, const ConstantInput& second) {
  switch (op) {
    case ViewOp::Identity: return in;
    case ViewOp::Flatten: return flatten_shape(n, in);
    case ViewOp::Reshape: return reshape_shape(in, second);
    case ViewOp::Squeeze: {
      JORV_TRY(Shape axes, axes_of(n, second));
      return squeeze_shape(in, axes);
    }
    case ViewOp::Unsqueeze: {
      JORV_TRY(Shape axes, axes_of(n, second));
      return unsqueeze_shape(in, axes);
    }
  }
  // Reached only for a ViewOp value that none of the cases handle, in which case the shape is
  // returned unchanged.
  return in;
}

ShapeResult transpose_perm(const Node& n, size_t rank) {
  Shape perm = attr_ints(n, "perm");
  if (perm.empty())
    for (size_t k = rank; k-- > 0;) perm.push_back(static_cast<int64_t>(k));
  if (perm.size() != rank) return Err{std::string("permutation does not match the rank")};
  std::vector<bool> seen(rank, false);
  for (auto p : perm) {
    // Each axis must appear exactly once and lie within [0, rank).
    if (p < 0 || static_cast<size_t>(p) >= rank || seen[static_cast<size_t>(p)])
      return Err{std::string("invalid permutation")};
    seen[static_cast<size_t>(p)] = true;
  }
  return perm;
}

}  // namespace enhancer::nn
