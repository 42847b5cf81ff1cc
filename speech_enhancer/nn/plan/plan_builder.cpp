/*
 * Builds a Plan from the graph: build enters initializers and graph inputs as values, visits each
 * node in order, then places the outputs and records the arena size. visit folds a node into a
 * constant when every input is constant and the operator has a folder. Otherwise it hands the node
 * to the operator's lowering, which uses input, runtime_input, const_input, define, alloc, keep
 * and add_state. vals_ maps every value name to its Value, and arena_ is a bump counter in floats
 * whose regions are never reused.
 */
#include "speech_enhancer/nn/plan/plan_builder.hpp"

#include "speech_enhancer/nn/plan/operators.hpp"
#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

Result<std::shared_ptr<const Plan>, std::string> PlanBuilder::build() {
  JORV_TRY_VOID(add_initializers());
  JORV_TRY_VOID(add_inputs());
  for (const auto& node : g_.nodes) {
    auto r = visit(node);
    // The size checks run after each node so that define can merely set too_large_; any failure is
    // prefixed with the node's name and type.
    if (r.ok() && (too_large_ || arena_ > static_cast<size_t>(kMaxElements))) r = fail("tensors too large");
    if (!r.ok()) return fail("node '" + node.name + "' (" + node.op_type + "): " + r.error());
  }
  JORV_TRY_VOID(add_outputs());
  plan_->arena_size_ = arena_;
  return std::shared_ptr<const Plan>(std::move(plan_));
}

Status PlanBuilder::add_initializers() {
  for (const auto& [name, t] : g_.initializers) {
    Value v;
    v.shape = t.shape;
    v.is_const = true;
    v.c = t;
    vals_[name] = std::move(v);
  }
  return Unit{};
}

Status PlanBuilder::add_inputs() {
  for (const auto& in : g_.inputs) {
    if (vals_.count(in.name)) continue;  // an initializer listed as input
    if (in.elem_type != 1) return fail("input '" + in.name + "' is not a 32-bit float tensor");
    Value v;
    // Example: dims [1, 1, -1, 257] become shape [1, 1, 1, 257], one frame per run.
    for (int64_t d : in.dims) v.shape.push_back(d < 0 ? 1 : d);  // the free (time) axis runs one frame
    int64_t n;
    if (!checked_numel(v.shape, n)) return fail("input '" + in.name + "' is too large");
    v.off = alloc(static_cast<size_t>(n));
    plan_->inputs_.push_back({in.name, v.shape, v.off, static_cast<size_t>(n)});
    vals_[in.name] = std::move(v);
  }
  return Unit{};
}

Status PlanBuilder::add_outputs() {
  for (const auto& out : g_.outputs) {
    auto it = vals_.find(out.name);
    if (it == vals_.end()) return fail("output '" + out.name + "' is not computed by the graph");
    Value& v = it->second;
    // A graph output that is still a constant gets an arena region here, so every output is read
    // from the arena.
    JORV_TRY_VOID(materialise(v));
    if (v.dtype != DType::F32) return fail("output '" + out.name + "' is not a float tensor");
    plan_->outputs_.push_back({out.name, v.shape, v.off, static_cast<size_t>(numel(v.shape))});
  }
  return Unit{};
}

Status PlanBuilder::visit(const Node& n) {
  if (!n.domain.empty() && n.domain != "ai.onnx") return fail("operator domain '" + n.domain + "' is not supported");
  if (n.outputs.empty()) return fail("node without outputs");
  JORV_TRY(bool all_const, inputs_constant(n));
  const OperatorRule* rule = find_operator(n.op_type);
  if (!rule) return fail("unsupported operator");
  // inputs_constant runs before the lookup, so an unknown input name is reported ahead of an
  // unsupported operator.
  if (all_const && rule->fold) return fold(n, rule->fold);
  if (!rule->lower) return fail("operator on streamed data is not supported");
  return rule->lower(*this, n);
}

// Whether every input the node names is a constant; an input no node or initializer defines is an error.
Result<bool, std::string> PlanBuilder::inputs_constant(const Node& n) const {
  bool all_const = true;
  for (const auto& name : n.inputs) {
    if (name.empty()) continue;
    auto it = vals_.find(name);
    if (it == vals_.end()) return Err{"unknown value '" + name + "'"};
    if (!it->second.is_const) all_const = false;
  }
  return all_const;
}

Status PlanBuilder::fold(const Node& n, Fold folder) {
  FoldInputs in;
  // inputs_constant has already found every non-empty name, so vals_[name] adds nothing; empty
  // names become nullptr so that folders see optional inputs by position.
  for (const auto& name : n.inputs) in.push_back(name.empty() ? nullptr : &vals_[name].c);
  JORV_TRY(Tensor out, folder(n, in));
  int64_t count;
  if (!checked_numel(out.shape, count)) return fail("folded tensor too large");
  Value v;
  v.is_const = true;
  v.dtype = out.dtype;
  v.shape = out.shape;
  v.c = std::move(out);
  set(n, 0, std::move(v));
  return Unit{};
}

Result<Value*, std::string> PlanBuilder::input(const Node& n, size_t k) {
  if (!has_input(n, k)) return Err{"missing input " + std::to_string(k)};
  auto it = vals_.find(n.inputs[k]);
  if (it == vals_.end()) return Err{"unknown value '" + n.inputs[k] + "'"};
  return &it->second;
}

Result<Value*, std::string> PlanBuilder::runtime_input(const Node& n, size_t k) {
  JORV_TRY(Value * v, input(n, k));
  // A convolution reads its input through input(): the history is its own time span.
  if (v->history) return Err{std::string("a time-padded tensor may only feed a convolution")};
  JORV_TRY_VOID(materialise(*v));
  if (v->dtype != DType::F32) return Err{std::string("integer tensor used as data")};
  return v;
}

Result<const Tensor*, std::string> PlanBuilder::const_input(const Node& n, size_t k, std::string_view what) {
  JORV_TRY(Value * v, input(n, k));
  if (!v->is_const) return Err{std::string(what) + " must be constant"};
  return &v->c;
}

Status PlanBuilder::materialise(Value& v) {
  if (!v.is_const) return Unit{};
  if (v.c.dtype != DType::F32) return fail("integer tensor used as data");
  v.off = alloc(v.c.f.size());
  plan_->init_.push_back({v.off, v.c.f, false});
  // Clearing is_const makes a second call return at once, so a constant read by several nodes gets
  // one region.
  v.is_const = false;
  v.dtype = DType::F32;
  return Unit{};
}

Value& PlanBuilder::define(const Node& n, size_t k, std::vector<int64_t> shape) {
  Value v;
  v.shape = std::move(shape);
  int64_t count;
  if (!checked_numel(v.shape, count)) {
    too_large_ = true;  // reported once the node is done (build()), so that lowerings need not check
    count = 0;
  }
  v.off = alloc(static_cast<size_t>(count));
  // at throws std::out_of_range when the node has fewer than k + 1 outputs; an existing value of
  // that name is replaced.
  return vals_[n.outputs.at(k)] = std::move(v);
}

size_t PlanBuilder::alloc(size_t n) {
  size_t off = arena_;
  // Sizes round up to multiples of 16 floats: alloc(17) moves the counter by 32, and alloc(0) by
  // 0.
  arena_ += (n + 15) & ~size_t{15};  // 64-byte steps keep rows aligned
  return off;
}

const float* PlanBuilder::keep(std::vector<float> values) {
  // Each copy lives in its own heap vector, so the returned pointer stays valid as constants_
  // grows.
  plan_->constants_.push_back(std::make_unique<std::vector<float>>(std::move(values)));
  return plan_->constants_.back()->data();
}

void PlanBuilder::add_state(size_t offset, std::vector<float> values) {
  plan_->init_.push_back({offset, std::move(values), true});
}

}  // namespace enhancer::nn
