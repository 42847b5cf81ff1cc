// Element access shared by the folders, which work on either element type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "speech_enhancer/nn/fold/fold.hpp"

namespace enhancer::nn {

// Input k of a folded node; an error when the node leaves it out.
Result<const Tensor*, std::string> need(const FoldInputs& in, size_t k);
Result<std::vector<int64_t>, std::string> ints_of(const Tensor& t);

// Element k as a double (exact for floats; integers as the nearest double).
inline double get(const Tensor& t, size_t k) { return t.dtype == DType::F32 ? t.f[k] : static_cast<double>(t.i[k]); }

// A zero-filled tensor of the type and shape.
Tensor like(DType dt, std::vector<int64_t> shape);

// Element a of `from` into element b of `to`; both of to's element type.
inline void copy_elem(const Tensor& from, size_t a, Tensor& to, size_t b) {
  if (to.dtype == DType::F32) to.f[b] = from.f[a];
  else to.i[b] = from.i[a];
}

}  // namespace enhancer::nn
