/*
 * Maps each ONNX operator type name to its rule, a lowering for streamed data, a folder for
 * all-constant inputs, or both, in one static table that find_operator searches. Family functions
 * such as lower_unary or fold_arithmetic take an extra kind argument. lower_as and fold_as bind
 * that kind as a template value, which gives plain functions with the two-argument signatures the
 * table stores. A null lowering means the operator works only on constants. A null folder means
 * the operator is lowered even when every input is constant.
 */
#include "speech_enhancer/nn/plan/operators.hpp"

#include <functional>
#include <map>

namespace enhancer::nn {

namespace {

// One lowering or folder serves a family of operators; these bind the member of the family.
template <auto F, auto Kind>
Status lower_as(PlanBuilder& b, const Node& n) {
  // Each pair of template arguments, such as lower_unary with UnaryOp::Relu, instantiates a
  // separate function, so every table entry holds its own pointer.
  return F(b, n, Kind);
}
template <auto F, auto Kind>
FoldResult fold_as(const Node& n, const FoldInputs& in) {
  return F(n, in, Kind);
}

using Table = std::map<std::string_view, OperatorRule, std::less<>>;

const Table& table() {
  // The table is built once, on the first call; std::less<> lets find take a string_view without
  // building a std::string.
  static const Table rules = {
      // Element-wise.
      {"Relu", {lower_as<lower_unary, UnaryOp::Relu>, fold_as<fold_unary, FoldUnaryOp::Relu>}},
      {"Sigmoid", {lower_as<lower_unary, UnaryOp::Sigmoid>, fold_as<fold_unary, FoldUnaryOp::Sigmoid>}},
      {"Tanh", {lower_as<lower_unary, UnaryOp::Tanh>, fold_as<fold_unary, FoldUnaryOp::Tanh>}},
      {"Neg", {nullptr, fold_as<fold_unary, FoldUnaryOp::Neg>}},
      {"Sqrt", {nullptr, fold_as<fold_unary, FoldUnaryOp::Sqrt>}},
      {"Floor", {nullptr, fold_as<fold_unary, FoldUnaryOp::Floor>}},
      {"Add", {lower_as<lower_binary, BinaryOp::Add>, fold_as<fold_arithmetic, BinaryOp::Add>}},
      {"Sub", {lower_as<lower_binary, BinaryOp::Sub>, fold_as<fold_arithmetic, BinaryOp::Sub>}},
      {"Mul", {lower_as<lower_binary, BinaryOp::Mul>, fold_as<fold_arithmetic, BinaryOp::Mul>}},
      {"Div", {lower_as<lower_binary, BinaryOp::Div>, fold_as<fold_arithmetic, BinaryOp::Div>}},
      {"Equal", {nullptr, fold_equal}},
      {"Where", {nullptr, fold_where}},
      // Shapes and layout.
      {"Shape", {lower_shape, nullptr}},
      {"Identity", {lower_as<lower_view, ViewOp::Identity>, fold_as<fold_view, ViewOp::Identity>}},
      {"Flatten", {lower_as<lower_view, ViewOp::Flatten>, nullptr}},
      {"Reshape", {lower_as<lower_view, ViewOp::Reshape>, fold_as<fold_view, ViewOp::Reshape>}},
      {"Squeeze", {lower_as<lower_view, ViewOp::Squeeze>, fold_as<fold_view, ViewOp::Squeeze>}},
      {"Unsqueeze", {lower_as<lower_view, ViewOp::Unsqueeze>, fold_as<fold_view, ViewOp::Unsqueeze>}},
      {"Transpose", {lower_transpose, fold_transpose}},
      {"Gather", {nullptr, fold_gather}},
      {"Concat", {nullptr, fold_concat}},
      {"Slice", {nullptr, fold_slice}},
      // Values.
      {"Constant", {nullptr, fold_constant}},
      {"Cast", {nullptr, fold_cast}},
      {"ConstantOfShape", {nullptr, fold_constant_of_shape}},
      {"Range", {nullptr, fold_range}},
      // Streaming layers.
      {"Pad", {lower_pad, nullptr}},
      {"Conv", {lower_conv, nullptr}},
      {"ConvTranspose", {lower_conv_transpose, nullptr}},
      {"GRU", {lower_gru, nullptr}},
      {"Einsum", {lower_einsum, nullptr}},
      {"MatMul", {lower_matmul, nullptr}},
  };
  return rules;
}

}  // namespace

const OperatorRule* find_operator(std::string_view op_type) {
  const Table& rules = table();
  auto it = rules.find(op_type);
  // The pointer refers into the static table and stays valid for the life of the program; names
  // match exactly, case included.
  return it == rules.end() ? nullptr : &it->second;
}

}  // namespace enhancer::nn
