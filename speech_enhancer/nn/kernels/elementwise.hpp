// Kernels that compute each output element from the elements at the same place (after broadcasting) or
// gather them from other places: activations, arithmetic and transposition.
//
// Offsets address the run state's arena; weights and constant operands point into the plan's constants.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "speech_enhancer/nn/engine.hpp"

namespace enhancer::nn {

enum class UnaryOp { Relu, Sigmoid, Tanh };
enum class BinaryOp { Add, Sub, Mul, Div };

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

inline float apply(BinaryOp op, float x, float y) {
  switch (op) {
    case BinaryOp::Add: return x + y;
    case BinaryOp::Sub: return x - y;
    case BinaryOp::Mul: return x * y;
    case BinaryOp::Div: return x / y;
  }
  return 0.0f;
}

// An operand that is either an activation in the arena or a constant of the plan.
struct Src {
  const float* c = nullptr;
  size_t off = 0;
  const float* get(const float* arena) const { return c ? c : arena + off; }
};

class UnaryKernel final : public Kernel {
 public:
  UnaryKernel(UnaryOp op, size_t in, size_t out, size_t n) : op_(op), in_(in), out_(out), n_(n) {}
  void run(float* a) const override;

 private:
  UnaryOp op_;
  size_t in_, out_, n_;
};

// `ia`/`ib` map each output element to its operand element; empty where the operand has the output's shape.
class BinaryKernel final : public Kernel {
 public:
  BinaryKernel(BinaryOp op, Src a, Src b, size_t out, size_t n, std::vector<uint32_t> ia, std::vector<uint32_t> ib)
      : op_(op), a_(a), b_(b), out_(out), n_(n), ia_(std::move(ia)), ib_(std::move(ib)) {}
  void run(float* arena) const override;

 private:
  BinaryOp op_;
  Src a_, b_;
  size_t out_, n_;
  std::vector<uint32_t> ia_, ib_;
};

class GatherKernel final : public Kernel {  // transposes
 public:
  GatherKernel(size_t in, size_t out, std::vector<uint32_t> idx) : in_(in), out_(out), idx_(std::move(idx)) {}
  void run(float* a) const override;

 private:
  size_t in_, out_;
  std::vector<uint32_t> idx_;
};

}  // namespace enhancer::nn
