// A reader for ONNX model files: just the protobuf wire format and the fields the enhancer's networks use.
//
// The reader never trusts its input: every length is checked against the buffer, element counts against
// the declared dimensions, and anything it does not understand is either skipped (unknown fields) or
// reported as an error (external tensor data, unsupported element types).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace enhancer::nn {

enum class DType { F32, I64 };

// A dense tensor: 32-bit floats or 64-bit integers, row-major.
struct Tensor {
  DType dtype = DType::F32;
  std::vector<int64_t> shape;
  std::vector<float> f;
  std::vector<int64_t> i;

  int64_t numel() const;
  static Tensor zeros_f32(std::vector<int64_t> shape);
};

struct Attribute {
  enum class Kind { None, Float, Int, String, Tensor, Floats, Ints };
  std::string name;
  Kind kind = Kind::None;
  float f = 0;
  int64_t i = 0;
  std::string s;
  nn::Tensor t;
  std::vector<float> floats;
  std::vector<int64_t> ints;
};

struct Node {
  std::string op_type;
  std::string name;
  std::string domain;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;

  const Attribute* attr(std::string_view key) const;
};

// A graph input or output: its name, element type and dimensions. A symbolic dimension reads -1.
struct ValueInfo {
  std::string name;
  int32_t elem_type = 0;
  std::vector<int64_t> dims;
  bool has_shape = false;
};

struct OnnxGraph {
  int64_t opset = 0;
  std::vector<Node> nodes;
  std::vector<std::pair<std::string, Tensor>> initializers;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
};

// Parses the bytes of an ONNX model. Errors name what was wrong and where.
base::Result<OnnxGraph, std::string> read_onnx(std::span<const uint8_t> bytes);

}  // namespace enhancer::nn
