// The operator table: for each ONNX operator the engine knows, how it is folded at load time and how it is
// lowered onto streamed data. An operator with neither is unknown; one with only a folder works on
// constants (shape arithmetic) and is refused on streamed data.
#pragma once

#include <string_view>

#include "speech_enhancer/nn/fold/fold.hpp"
#include "speech_enhancer/nn/plan/lower.hpp"

namespace enhancer::nn {

struct OperatorRule {
  Lower lower = nullptr;  // on streamed data (or a mix of streamed data and constants)
  Fold fold = nullptr;    // when every input is a constant
};

// The rule of an operator type, or nullptr when the engine does not know it.
const OperatorRule* find_operator(std::string_view op_type);

}  // namespace enhancer::nn
