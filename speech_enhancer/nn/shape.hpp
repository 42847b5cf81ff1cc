// Shape arithmetic shared by plan building and constant folding: sizes with an upper bound, strides, and
// the index tables that turn broadcasting and transposition into plain gathers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace enhancer::nn {

// No tensor of these networks comes near this; it bounds what a damaged or hostile model can make us allocate.
constexpr int64_t kMaxElements = int64_t{1} << 24;

std::string shape_text(const std::vector<int64_t>& s);
// The element count of `s` into `n`; false for a negative dimension or a count above kMaxElements.
bool checked_numel(const std::vector<int64_t>& s, int64_t& n);
// The element count of a shape already known to be in bounds.
int64_t numel(const std::vector<int64_t>& s);
std::vector<int64_t> strides_of(const std::vector<int64_t>& s);

// Broadcast shape of two shapes (numpy rules); false when they do not broadcast.
bool broadcast_shape(const std::vector<int64_t>& a, const std::vector<int64_t>& b, std::vector<int64_t>& out);
// For each element of `out` (broadcast shape), the flat index into an operand of shape `in`.
std::vector<uint32_t> broadcast_index(const std::vector<int64_t>& in, const std::vector<int64_t>& out);
// For each element of the transposed output, the flat index into the input.
std::vector<uint32_t> transpose_index(const std::vector<int64_t>& in, const std::vector<int64_t>& perm,
                                      std::vector<int64_t>& out_shape);

}  // namespace enhancer::nn
