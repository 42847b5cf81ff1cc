/*
 * Runs a compiled plan one frame at a time over a flat float arena per stream. A RunState sizes
 * its arena from the plan and copies every initial region into it. Each step checks the inputs,
 * copies them to their port offsets, and runs the plan's kernels in order over the arena. Outputs
 * are views into that same arena, and the plan itself is never written.
 */
#include "speech_enhancer/nn/engine.hpp"

#include <algorithm>
#include <cstring>

#include "speech_enhancer/nn/plan/plan_builder.hpp"

namespace enhancer::nn {

// Only regions marked as state count here; constant regions are also copied into each arena but
// are not per-stream history.
size_t Plan::state_floats() const {
  size_t n = 0;
  for (const auto& r : init_)
    if (r.is_state) n += r.values.size();
  return n;
}

Result<std::shared_ptr<const Plan>, std::string> compile(const OnnxGraph& graph, std::string name) {
  PlanBuilder b(graph, std::move(name));
  return b.build();
}

RunState::RunState(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {
  // The arena starts zeroed and then takes each region's starting values, so a new RunState begins
  // from the plan's initial state; copying a RunState copies the vector and so continues that
  // stream.
  arena_.assign(plan_->arena_size_, 0.0f);
  for (const auto& r : plan_->init_)
    std::copy(r.values.begin(), r.values.end(), arena_.begin() + static_cast<ptrdiff_t>(r.offset));
}

Result<Unit, std::string> RunState::step(std::span<const std::span<const float>> inputs) {
  const auto& ports = plan_->inputs_;
  if (inputs.size() != ports.size())
    return Err{"network " + plan_->name_ + " expects " + std::to_string(ports.size()) + " inputs, got " +
               std::to_string(inputs.size())};
  // Every size is checked before anything is copied, so the memcpy below never reads past a
  // caller's span.
  for (size_t k = 0; k < ports.size(); ++k)
    if (inputs[k].size() != ports[k].size)
      return Err{"input '" + ports[k].name + "' of network " + plan_->name_ + " needs " +
                 std::to_string(ports[k].size) + " values, got " + std::to_string(inputs[k].size())};
  float* a = arena_.data();
  for (size_t k = 0; k < ports.size(); ++k)
    std::memcpy(a + ports[k].offset, inputs[k].data(), ports[k].size * sizeof(float));
  for (const auto& kern : plan_->kernels_) kern->run(a);
  return Unit{};
}

std::span<const float> RunState::output(size_t index) const {
  const auto& p = plan_->outputs_.at(index);
  // The span points into the arena, so the next step overwrites it; `at` throws on an index past
  // the outputs.
  return std::span<const float>(arena_.data() + p.offset, p.size);
}

}  // namespace enhancer::nn
