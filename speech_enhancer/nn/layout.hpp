// The output shapes of the operators that only rearrange data: the views (Identity, Flatten, Reshape,
// Squeeze, Unsqueeze), which share the input's data, and Transpose's permutation. Both plan building (on
// streamed data) and constant folding use them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "speech_enhancer/nn/onnx.hpp"
#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

enum class ViewOp { Identity, Flatten, Reshape, Squeeze, Unsqueeze };

using Shape = std::vector<int64_t>;
using ShapeResult = Result<Shape, std::string>;

// The node's second input, which must be a constant (the target shape, or the axes); `what` names it in
// the error when it is not.
using ConstantInput = std::function<Result<const Tensor*, std::string>(std::string_view what)>;

// The shape a view operator gives a tensor of shape `in`.
ShapeResult view_shape(ViewOp op, const Node& n, const Shape& in, const ConstantInput& second);

// A Transpose node's permutation: its "perm" attribute, or the reversed axes when it has none.
ShapeResult transpose_perm(const Node& n, size_t rank);

}  // namespace enhancer::nn
