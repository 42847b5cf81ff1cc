// Constant folding: the operators computed at load time when every input of a node is a constant. In
// these networks that is the shape arithmetic around the streamed data (Shape → Gather → Concat →
// Reshape and the like), and the weights that Constant nodes or casts produce.
//
// A folder gets the node and its inputs (nullptr for an input the node leaves out) and returns the
// node's first output.
#pragma once

#include <string>
#include <vector>

#include "speech_enhancer/nn/kernels/elementwise.hpp"
#include "speech_enhancer/nn/layout.hpp"
#include "speech_enhancer/nn/onnx.hpp"
#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

using FoldInputs = std::vector<const Tensor*>;
using FoldResult = Result<Tensor, std::string>;
using Fold = FoldResult (*)(const Node&, const FoldInputs&);

enum class FoldUnaryOp { Relu, Sigmoid, Tanh, Neg, Sqrt, Floor };

// Values and types (fold/constants.cpp).
FoldResult fold_constant(const Node& n, const FoldInputs& in);
FoldResult fold_cast(const Node& n, const FoldInputs& in);
FoldResult fold_constant_of_shape(const Node& n, const FoldInputs& in);
FoldResult fold_range(const Node& n, const FoldInputs& in);

// Rearranging elements (fold/layout.cpp).
FoldResult fold_view(const Node& n, const FoldInputs& in, ViewOp op);
FoldResult fold_transpose(const Node& n, const FoldInputs& in);
FoldResult fold_gather(const Node& n, const FoldInputs& in);
FoldResult fold_concat(const Node& n, const FoldInputs& in);
FoldResult fold_slice(const Node& n, const FoldInputs& in);

// Element-wise arithmetic (fold/arithmetic.cpp).
FoldResult fold_unary(const Node& n, const FoldInputs& in, FoldUnaryOp op);
FoldResult fold_arithmetic(const Node& n, const FoldInputs& in, BinaryOp op);
FoldResult fold_equal(const Node& n, const FoldInputs& in);
FoldResult fold_where(const Node& n, const FoldInputs& in);

}  // namespace enhancer::nn
