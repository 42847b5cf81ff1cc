// Builds a Plan from a graph in one pass over its nodes (ONNX keeps nodes in topological order): each
// node is either folded into a constant, when all its inputs are known at load time, or lowered into a
// kernel (or a view of data already in the arena). Which operators exist, and how each one is folded or
// lowered, is the operator table's business (plan/operators.hpp); this class keeps the values of the graph
// and the plan being filled, and offers the lowerings their inputs, arena space and constants.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "speech_enhancer/nn/engine.hpp"
#include "speech_enhancer/nn/fold/fold.hpp"
#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

// One value of the graph while the plan is built: a constant known at load time, or an activation at an
// offset of the arena.
struct Value {
  std::vector<int64_t> shape;
  DType dtype = DType::F32;
  bool is_const = false;
  Tensor c;
  size_t off = 0;
  bool history = false;  // time axis extended by a history buffer: only a convolution may read it
};

class PlanBuilder {
 public:
  PlanBuilder(const OnnxGraph& g, std::string name) : g_(g) { plan_->name_ = std::move(name); }

  Result<std::shared_ptr<const Plan>, std::string> build();

  // ---- for the lowerings of the operators ----

  // Input k of the node, as it stands (a constant or an activation).
  Result<Value*, std::string> input(const Node& n, size_t k);
  static bool has_input(const Node& n, size_t k) { return k < n.inputs.size() && !n.inputs[k].empty(); }
  // Input k as float data in the arena (a constant gets its region); a time-padded tensor is refused.
  Result<Value*, std::string> runtime_input(const Node& n, size_t k);
  // Input k, which must be known at load time; `what` names it in the error.
  Result<const Tensor*, std::string> const_input(const Node& n, size_t k, std::string_view what);
  // A constant read as an activation: it gets an arena region filled when a run state is made.
  Status materialise(Value& v);

  // Output k of the node: a new arena region of `shape`.
  Value& define(const Node& n, size_t k, std::vector<int64_t> shape);
  // Output k of the node as a given value (a view of another value's data, or a constant).
  void set(const Node& n, size_t k, Value v) { vals_[n.outputs.at(k)] = std::move(v); }

  size_t alloc(size_t n);
  // A copy of weights that the plan keeps; kernels point into it.
  const float* keep(std::vector<float> values);
  // Recurrent or convolution history: an arena region that each run state starts with `values` in.
  void add_state(size_t offset, std::vector<float> values);
  void add_kernel(std::unique_ptr<Kernel> kernel) { plan_->kernels_.push_back(std::move(kernel)); }

 private:
  Status add_initializers();
  Status add_inputs();
  Status add_outputs();
  Status visit(const Node& n);
  Result<bool, std::string> inputs_constant(const Node& n) const;
  Status fold(const Node& n, Fold folder);

  const OnnxGraph& g_;
  std::unique_ptr<Plan> plan_ = std::make_unique<Plan>();
  std::map<std::string, Value> vals_;
  size_t arena_ = 0;
  bool too_large_ = false;
};

}  // namespace enhancer::nn
