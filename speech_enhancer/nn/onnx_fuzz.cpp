// Feeds arbitrary bytes to the ONNX reader and, when they parse, to the plan builder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "speech_enhancer/nn/engine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto graph = enhancer::nn::read_onnx(std::span<const uint8_t>(data, size));
  if (graph.ok()) {
    auto plan = enhancer::nn::compile(*graph, "fuzz");
    (void)plan;
  }
  return 0;
}
