#include "speech_enhancer/nn/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace enhancer::nn {
namespace {

std::vector<uint8_t> read_model(const std::string& name) {
  const char* dir = std::getenv("JORV_MODELS_DIR");
  std::ifstream f(std::string(dir ? dir : "../shared/models") + "/dfn3/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(Engine, CompilesTheThreeNetworksIntoOneFrameSteps) {
  struct Case {
    const char* file;
    std::vector<std::string> inputs, outputs;
    size_t state_floats;
  };
  std::vector<Case> cases = {
      {"enc.onnx", {"feat_erb", "feat_spec"}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
       256 + 1 * 2 * 32 + 2 * 2 * 96},
      {"erb_dec.onnx", {"emb", "e3", "e2", "e1", "e0"}, {"m"}, 2 * 256},
      {"df_dec.onnx", {"emb", "c0"}, {"coefs", "235"}, 2 * 256 + 64 * 4 * 96},
  };
  for (const auto& c : cases) {
    auto bytes = read_model(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto g = read_onnx(bytes);
    ASSERT_TRUE(g.ok()) << g.error();
    auto plan = compile(*g, c.file);
    ASSERT_TRUE(plan.ok()) << plan.error();
    const Plan& p = **plan;
    ASSERT_EQ(p.inputs().size(), c.inputs.size());
    for (size_t k = 0; k < c.inputs.size(); ++k) EXPECT_EQ(p.inputs()[k].name, c.inputs[k]);
    ASSERT_EQ(p.outputs().size(), c.outputs.size());
    for (size_t k = 0; k < c.outputs.size(); ++k) EXPECT_EQ(p.outputs()[k].name, c.outputs[k]);
    EXPECT_EQ(p.state_floats(), c.state_floats) << c.file;
    RunState rs(*plan);
    std::vector<std::vector<float>> data;
    for (const auto& port : p.inputs()) data.emplace_back(port.size, 0.1f);
    std::vector<std::span<const float>> spans(data.begin(), data.end());
    auto r = rs.step(spans);
    ASSERT_TRUE(r.ok()) << r.error();
    for (size_t k = 0; k < p.outputs().size(); ++k)
      for (float v : rs.output(k)) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
}  // namespace enhancer::nn
