// Folders that rearrange elements: the views, Transpose, Gather, Concat and Slice.
#include <algorithm>

#include "speech_enhancer/nn/attributes.hpp"
#include "speech_enhancer/nn/fold/fold.hpp"
#include "speech_enhancer/nn/fold/tensors.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

// Views keep the elements and replace only the shape. Whatever view_shape asks for (a target shape
// or axes), input 1 is returned.
FoldResult fold_view(const Node& n, const FoldInputs& in, ViewOp op) {
  JORV_TRY(const Tensor* x, need(in, 0));
  JORV_TRY(auto shape, view_shape(op, n, x->shape, [&](std::string_view) { return need(in, 1); }));
  Tensor t = *x;
  t.shape = std::move(shape);
  return t;
}

// transpose_index fills `shape` with the permuted dimensions. It returns, for each output element
// k, the index of the input element it reads.
FoldResult fold_transpose(const Node& n, const FoldInputs& in) {
  JORV_TRY(const Tensor* x, need(in, 0));
  JORV_TRY(auto perm, transpose_perm(n, x->shape.size()));
  std::vector<int64_t> shape;
  auto idx = transpose_index(x->shape, perm, shape);
  Tensor t = like(x->dtype, shape);
  for (size_t k = 0; k < idx.size(); ++k) copy_elem(*x, idx[k], t, k);
  return t;
}

namespace {

// A negative axis counts from the end; false when it is outside [0, rank).
bool normalise_axis(int64_t& axis, int64_t rank) {
  // For example, axis -1 at rank 3 becomes 2.
  if (axis < 0) axis += rank;
  return axis >= 0 && axis < rank;
}

}  // namespace

// The output shape is x's shape with the gathered axis replaced by the whole shape of the index
// tensor. For example, x [2,5,3] with axis 1 and indices of shape [4] gives [2,4,3].
FoldResult fold_gather(const Node& n, const FoldInputs& in) {
  JORV_TRY(const Tensor* x, need(in, 0));
  JORV_TRY(const Tensor* ix, need(in, 1));
  JORV_TRY(auto idx, ints_of(*ix));
  int64_t rank = static_cast<int64_t>(x->shape.size());
  int64_t axis = attr_int(n, "axis", 0);
  if (!normalise_axis(axis, rank)) return Err{std::string("axis out of range")};
  int64_t dim = x->shape[static_cast<size_t>(axis)];
  std::vector<int64_t> shape(x->shape.begin(), x->shape.begin() + axis);
  shape.insert(shape.end(), ix->shape.begin(), ix->shape.end());
  shape.insert(shape.end(), x->shape.begin() + axis + 1, x->shape.end());
  int64_t count;
  if (!checked_numel(shape, count)) return Err{std::string("result too large")};
  // outer is the product of the dimensions before the axis and inner the product of those after
  // it. Each gathered slice is inner contiguous elements.
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= x->shape[static_cast<size_t>(k)];
  for (int64_t k = axis + 1; k < rank; ++k) inner *= x->shape[static_cast<size_t>(k)];
  Tensor t = like(x->dtype, shape);
  size_t at = 0;
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j : idx) {
      if (j < 0) j += dim;
      // Negative indices count from the end of the axis. Each index is checked while copying, so a
      // bad index anywhere fails the whole fold.
      if (j < 0 || j >= dim) return Err{std::string("index out of range")};
      // The source offset is (o*dim + j)*inner + q. For x [2,5,3] with o=1, j=4 and q=2, that is
      // (5+4)*3+2 = 29.
      for (int64_t q = 0; q < inner; ++q) copy_elem(*x, static_cast<size_t>((o * dim + j) * inner + q), t, at++);
    }
  return t;
}

namespace {

// The shape of the parts joined along `axis`; they must agree on every other axis and in element type.
Result<std::vector<int64_t>, std::string> concat_shape(const std::vector<const Tensor*>& parts, int64_t axis) {
  // The first part fixes the rank and element type. The caller has already normalised axis against
  // that rank.
  int64_t rank = static_cast<int64_t>(parts[0]->shape.size());
  auto shape = parts[0]->shape;
  // The joined axis starts at 0 and accumulates each part's length.
  shape[static_cast<size_t>(axis)] = 0;
  for (const Tensor* p : parts) {
    if (p->dtype != parts[0]->dtype || p->shape.size() != shape.size()) return Err{std::string("inputs differ")};
    for (int64_t k = 0; k < rank; ++k)
      if (k != axis && p->shape[static_cast<size_t>(k)] != shape[static_cast<size_t>(k)])
        return Err{std::string("inputs differ")};
    shape[static_cast<size_t>(axis)] += p->shape[static_cast<size_t>(axis)];
    // The running length is checked after every addition, so summing many large parts cannot
    // overflow before checked_numel runs.
    if (shape[static_cast<size_t>(axis)] > kMaxElements) return Err{std::string("result too large")};
  }
  int64_t count;
  if (!checked_numel(shape, count)) return Err{std::string("result too large")};
  return shape;
}

}  // namespace

FoldResult fold_concat(const Node& n, const FoldInputs& in) {
  std::vector<const Tensor*> parts;
  // Null entries, which are inputs the node leaves out, are skipped rather than treated as errors.
  for (const Tensor* p : in)
    if (p) parts.push_back(p);
  if (parts.empty()) return Err{std::string("no inputs")};
  int64_t axis = attr_int(n, "axis", 0);
  if (!normalise_axis(axis, static_cast<int64_t>(parts[0]->shape.size()))) return Err{std::string("axis out of range")};
  JORV_TRY(auto shape, concat_shape(parts, axis));
  // The output is outer blocks. Within each block, every part in input order contributes
  // numel/outer contiguous elements. For example, parts [2,3] and [2,1] joined on axis 1 give
  // outer 2 with chunks 3 and 1, so each output row is A's row followed by B's row.
  int64_t outer = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= shape[static_cast<size_t>(k)];
  Tensor t = like(parts[0]->dtype, shape);
  size_t at = 0;
  for (int64_t o = 0; o < outer; ++o)
    for (const Tensor* p : parts) {
      // outer is 0 when a leading dimension is 0. In that case nothing is copied, and the guard
      // avoids dividing by zero.
      int64_t chunk = outer ? p->numel() / outer : 0;
      for (int64_t q = 0; q < chunk; ++q) copy_elem(*p, static_cast<size_t>(o * chunk + q), t, at++);
    }
  return t;
}

namespace {

// Slice's parameters: from inputs 1-4 (opset 10 on) or from attributes (before).
struct SliceParams {
  std::vector<int64_t> starts, ends, axes, steps;
};

Result<SliceParams, std::string> slice_params(const Node& n, const FoldInputs& in) {
  SliceParams s;
  // More than one input selects the input form. There, starts and ends are required, while axes
  // and steps may be left out as null.
  if (in.size() > 1) {
    JORV_TRY(const Tensor* st, need(in, 1));
    JORV_TRY(const Tensor* e, need(in, 2));
    JORV_TRY(s.starts, ints_of(*st));
    JORV_TRY(s.ends, ints_of(*e));
    if (in.size() > 3 && in[3]) {
      JORV_TRY(s.axes, ints_of(*in[3]));
    }
    if (in.size() > 4 && in[4]) {
      JORV_TRY(s.steps, ints_of(*in[4]));
    }
  } else {
    s.starts = attr_ints(n, "starts");
    s.ends = attr_ints(n, "ends");
    s.axes = attr_ints(n, "axes");
  }
  // When axes are missing they default to 0..n-1, and missing steps default to 1. Steps are never
  // read from attributes.
  if (s.axes.empty())
    for (size_t k = 0; k < s.starts.size(); ++k) s.axes.push_back(static_cast<int64_t>(k));
  if (s.steps.empty()) s.steps.assign(s.starts.size(), 1);
  if (s.ends.size() != s.starts.size() || s.axes.size() != s.starts.size() || s.steps.size() != s.starts.size())
    return Err{std::string("starts, ends, axes and steps differ in length")};
  return s;
}

// Where each axis starts, its step, and how many elements it keeps.
struct SliceWindow {
  std::vector<int64_t> start, step, count;
};

// Clamps start and end of one axis of length `dim` as ONNX does, and counts the elements between.
void clamp_axis(int64_t dim, int64_t s, int64_t e, int64_t p, int64_t& start, int64_t& count) {
  // A start or end below -dim becomes -1. Otherwise a negative value counts from the end. The
  // clamp range then depends on the step's sign.
  if (s < 0) s = s < -dim ? -1 : s + dim;  // keep huge negatives from overflowing
  if (e < 0) e = e < -dim ? -1 : e + dim;
  if (p > 0) {
    s = std::clamp<int64_t>(s, 0, dim);
    e = std::clamp<int64_t>(e, 0, dim);
  } else {
    s = std::clamp<int64_t>(s, -1, dim - 1);
    e = std::clamp<int64_t>(e, -1, dim - 1);
  }
  start = s;
  // The count is a ceiling division of the span by the step. For example, dim 5 with start -2, a
  // huge end and step 1 gives start 3, end 5 and count 2. With start -1, end -6 and step -1 it
  // gives start 4, end -1 and count 5, reading 4,3,2,1,0.
  count = p > 0 ? (e > s ? (e - s + p - 1) / p : 0) : (s > e ? (s - e + (-p) - 1) / (-p) : 0);
}

Result<SliceWindow, std::string> slice_window(const std::vector<int64_t>& shape, const SliceParams& s) {
  size_t rank = shape.size();
  // Axes that no entry names keep start 0, step 1 and their full length. If an axis is named
  // twice, the later entry wins.
  SliceWindow w{std::vector<int64_t>(rank, 0), std::vector<int64_t>(rank, 1), shape};
  for (size_t k = 0; k < s.starts.size(); ++k) {
    int64_t a = s.axes[k] < 0 ? s.axes[k] + static_cast<int64_t>(rank) : s.axes[k];
    if (a < 0 || a >= static_cast<int64_t>(rank)) return Err{std::string("axis out of range")};
    if (s.steps[k] == 0) return Err{std::string("step 0")};
    auto ua = static_cast<size_t>(a);
    clamp_axis(shape[ua], s.starts[k], s.ends[k], s.steps[k], w.start[ua], w.count[ua]);
    w.step[ua] = s.steps[k];
  }
  return w;
}

}  // namespace

// Output elements are visited in row-major order. pos holds the current output index per axis, and
// each source offset is the sum of (start + pos*step) times the input stride.
FoldResult fold_slice(const Node& n, const FoldInputs& in) {
  JORV_TRY(const Tensor* x, need(in, 0));
  JORV_TRY(SliceParams params, slice_params(n, in));
  JORV_TRY(SliceWindow w, slice_window(x->shape, params));
  size_t rank = x->shape.size();
  Tensor t = like(x->dtype, w.count);
  auto xs = strides_of(x->shape);
  std::vector<int64_t> pos(rank, 0);
  int64_t total = t.numel();
  for (int64_t e = 0; e < total; ++e) {
    int64_t off = 0;
    for (size_t k = 0; k < rank; ++k) off += (w.start[k] + pos[k] * w.step[k]) * xs[k];
    copy_elem(*x, static_cast<size_t>(off), t, static_cast<size_t>(e));
    // Advances the last axis first and carries into earlier axes when one reaches its count, like
    // an odometer.
    for (size_t k = rank; k-- > 0;) {
      if (++pos[k] < w.count[k]) break;
      pos[k] = 0;
    }
  }
  return t;
}

}  // namespace enhancer::nn
