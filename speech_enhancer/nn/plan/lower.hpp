// Lowerings: how each operator on streamed data becomes kernels of the plan (or a view of data already in
// the arena). Each checks what it can stream and refuses the rest with a reason.
#pragma once

#include "speech_enhancer/nn/kernels/elementwise.hpp"
#include "speech_enhancer/nn/layout.hpp"
#include "speech_enhancer/nn/plan/plan_builder.hpp"
#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

using Lower = Status (*)(PlanBuilder&, const Node&);

// plan/lower_elementwise.cpp
Status lower_shape(PlanBuilder& b, const Node& n);
Status lower_unary(PlanBuilder& b, const Node& n, UnaryOp op);
Status lower_binary(PlanBuilder& b, const Node& n, BinaryOp op);
Status lower_view(PlanBuilder& b, const Node& n, ViewOp op);
Status lower_transpose(PlanBuilder& b, const Node& n);

// plan/lower_pad.cpp
Status lower_pad(PlanBuilder& b, const Node& n);

// plan/lower_conv.cpp
Status lower_conv(PlanBuilder& b, const Node& n);
Status lower_conv_transpose(PlanBuilder& b, const Node& n);

// plan/lower_gru.cpp
Status lower_gru(PlanBuilder& b, const Node& n);

// plan/lower_linear.cpp
Status lower_einsum(PlanBuilder& b, const Node& n);
Status lower_matmul(PlanBuilder& b, const Node& n);

}  // namespace enhancer::nn
