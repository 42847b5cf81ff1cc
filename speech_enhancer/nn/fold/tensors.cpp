/*
 * Provides the helpers the folders use: need fails when input k is past the end or null, ints_of
 * copies I64 data and refuses any other type, and like builds zero-filled tensors.
 */
#include "speech_enhancer/nn/fold/tensors.hpp"

#include "speech_enhancer/nn/shape.hpp"

namespace enhancer::nn {

Result<const Tensor*, std::string> need(const FoldInputs& in, size_t k) {
  if (k >= in.size() || !in[k]) return Err{"missing input " + std::to_string(k)};
  return in[k];
}

Result<std::vector<int64_t>, std::string> ints_of(const Tensor& t) {
  if (t.dtype != DType::I64) return Err{std::string("expected an integer tensor")};
  return t.i;
}

Tensor like(DType dt, std::vector<int64_t> shape) {
  Tensor t;
  t.dtype = dt;
  t.shape = std::move(shape);
  size_t n = static_cast<size_t>(numel(t.shape));
  // Any dtype other than F32 gets integer storage.
  if (dt == DType::F32) t.f.assign(n, 0.0f);
  else t.i.assign(n, 0);
  return t;
}

}  // namespace enhancer::nn
