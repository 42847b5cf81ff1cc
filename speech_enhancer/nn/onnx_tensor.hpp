// The reader of ONNX's TensorProto (initializers and tensor attributes): element type, shape and data,
// checked against each other.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "speech_enhancer/nn/onnx.hpp"
#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

// Reads a TensorProto into `t`; its name into `name_out` when given.
Status read_tensor(std::span<const uint8_t> b, Tensor& t, std::string* name_out);

}  // namespace enhancer::nn
