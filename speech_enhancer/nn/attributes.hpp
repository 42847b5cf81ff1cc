// Node attributes read with the defaults ONNX gives them when they are absent.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "speech_enhancer/nn/onnx.hpp"

namespace enhancer::nn {

inline int64_t attr_int(const Node& n, std::string_view key, int64_t def) {
  const Attribute* a = n.attr(key);
  return a && a->kind == Attribute::Kind::Int ? a->i : def;
}

inline std::vector<int64_t> attr_ints(const Node& n, std::string_view key) {
  const Attribute* a = n.attr(key);
  return a ? a->ints : std::vector<int64_t>{};
}

}  // namespace enhancer::nn
