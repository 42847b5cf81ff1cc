// A small streaming inference engine for the enhancer's ONNX networks.
//
// compile() turns a graph with a free time axis into a plan that runs one frame per step: the time
// length is fixed to 1, the shape arithmetic is folded into constants, each Pad in front of a
// convolution on the time axis becomes a history buffer and each GRU hidden state becomes run state.
// Graphs that would need future frames, or operators this engine does not know, are refused.
//
// A Plan is read-only once built and may be shared by any number of RunStates on any threads. A
// RunState owns one stream's buffers and history; step() allocates nothing.
//
// Where the parts live: onnx.hpp reads model files (protobuf.hpp the wire format, onnx_tensor.hpp the
// tensors); plan/ builds the plan, with plan/operators.cpp the table of the operators this engine knows and
// one plan/lower_*.cpp per family of operators on streamed data; fold/ computes the nodes whose inputs are
// all constants; kernels/ are what a step runs (simd.hpp their two matrix products); shape.hpp and
// layout.hpp hold the shape arithmetic that building and folding share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "speech_enhancer/nn/onnx.hpp"

namespace enhancer::nn {

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual void run(float* arena) const = 0;
};

struct PlanPort {
  std::string name;
  std::vector<int64_t> shape;
  size_t offset = 0;
  size_t size = 0;
};

class Plan {
 public:
  const std::string& name() const { return name_; }
  const std::vector<PlanPort>& inputs() const { return inputs_; }
  const std::vector<PlanPort>& outputs() const { return outputs_; }
  size_t state_floats() const;  // floats of recurrent and convolution history per stream

 private:
  friend class PlanBuilder;
  friend class RunState;
  struct InitRegion {
    size_t offset;
    std::vector<float> values;
    bool is_state;
  };
  std::string name_;
  std::vector<std::unique_ptr<Kernel>> kernels_;
  std::vector<std::unique_ptr<std::vector<float>>> constants_;
  std::vector<InitRegion> init_;
  size_t arena_size_ = 0;
  std::vector<PlanPort> inputs_;
  std::vector<PlanPort> outputs_;
};

// Optimises a graph for streaming and builds its execution plan.
base::Result<std::shared_ptr<const Plan>, std::string> compile(const OnnxGraph& graph, std::string name);

class RunState {
 public:
  explicit RunState(std::shared_ptr<const Plan> plan);

  // Runs one frame. `inputs` are the graph inputs in order, each exactly the size of its port.
  base::Result<base::Unit, std::string> step(std::span<const std::span<const float>> inputs);
  // The outputs of the last step, in graph order.
  std::span<const float> output(size_t index) const;
  const Plan& plan() const { return *plan_; }
  const std::shared_ptr<const Plan>& shared_plan() const { return plan_; }

 private:
  std::shared_ptr<const Plan> plan_;
  std::vector<float> arena_;
};

}  // namespace enhancer::nn
