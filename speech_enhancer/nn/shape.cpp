/*
 * Derives shape facts from dimension lists: text, an element count bounded by kMaxElements,
 * row-major strides, the numpy broadcast shape and gather tables. The two table builders walk
 * output positions row-major with advance() and add up position times input stride, so entry e is
 * the flat input offset that output element e reads.
 */
#include "speech_enhancer/nn/shape.hpp"

#include <algorithm>

namespace enhancer::nn {

std::string shape_text(const std::vector<int64_t>& s) {
  std::string out = "[";
  for (size_t k = 0; k < s.size(); ++k) out += (k ? "," : "") + std::to_string(s[k]);
  return out + "]";
}

bool checked_numel(const std::vector<int64_t>& s, int64_t& n) {
  n = 1;
  for (int64_t d : s) {
    if (d < 0) return false;
    // Dividing instead of multiplying keeps the test itself from overflowing. For example, with n
    // at 4096 and d at 4097, 16777216/4097 is 4095, below 4096, so the count is rejected. A zero
    // dimension skips the test and makes the count 0.
    if (d != 0 && n > kMaxElements / d) return false;
    n *= d;
  }
  return true;
}

int64_t numel(const std::vector<int64_t>& s) {
  int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

std::vector<int64_t> strides_of(const std::vector<int64_t>& s) {
  std::vector<int64_t> st(s.size(), 1);
  // Each stride is the product of the later dimensions: [2,3,4] gives [12,4,1].
  for (size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

bool broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b, std::vector<int64_t>& out) {
  size_t r = std::max(a.size(), b.size());
  out.assign(r, 1);
  for (size_t k = 0; k < r; ++k) {
    // Shapes align at the right, and missing leading axes count as 1: [3,1] with [4] gives [3,4].
    int64_t da = k < r - a.size() ? 1 : a[k - (r - a.size())];
    int64_t db = k < r - b.size() ? 1 : b[k - (r - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    out[k] = da == 1 ? db : da;
  }
  return true;
}

namespace {

// Steps a row-major position through `shape`, last axis fastest.
void advance(std::vector<int64_t>& pos, const std::vector<int64_t>& shape) {
  for (size_t k = pos.size(); k-- > 0;) {
    if (++pos[k] < shape[k]) break;
    pos[k] = 0;
  }
}

}  // namespace

std::vector<uint32_t> broadcast_index(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
  int64_t n = numel(out);
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  size_t r = out.size();
  std::vector<int64_t> in_full(r, 1);
  for (size_t k = 0; k < in.size(); ++k) in_full[r - in.size() + k] = in[k];
  auto in_st = strides_of(in_full);
  std::vector<int64_t> pos(r, 0);
  for (int64_t e = 0; e < n; ++e) {
    int64_t off = 0;
    // Size-1 input axes add nothing, so their one value repeats along that output axis. With in
    // [3,1] and out [3,4], output position (2,3) maps to offset 2.
    for (size_t k = 0; k < r; ++k) off += (in_full[k] == 1 ? 0 : pos[k]) * in_st[k];
    idx[static_cast<size_t>(e)] = static_cast<uint32_t>(off);
    advance(pos, out);
  }
  return idx;
}

std::vector<uint32_t> transpose_index(const std::vector<int64_t>& in, const std::vector<int64_t>& perm,
                                      std::vector<int64_t>& out_shape) {
  size_t r = in.size();
  out_shape.resize(r);
  for (size_t k = 0; k < r; ++k) out_shape[k] = in[static_cast<size_t>(perm[k])];
  auto in_st = strides_of(in);
  int64_t n = numel(in);
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  std::vector<int64_t> pos(r, 0);
  for (int64_t e = 0; e < n; ++e) {
    int64_t off = 0;
    // Output axis k moves along input axis perm[k], so perm must be a permutation of 0..r-1. For
    // in [2,3] and perm [1,0], the table is [0,3,1,4,2,5].
    for (size_t k = 0; k < r; ++k) off += pos[k] * in_st[static_cast<size_t>(perm[k])];
    idx[static_cast<size_t>(e)] = static_cast<uint32_t>(off);
    advance(pos, out_shape);
  }
  return idx;
}

}  // namespace enhancer::nn
