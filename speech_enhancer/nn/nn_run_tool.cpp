// Runs one network frame by frame: speech_enhancer_nn_run_tool MODEL.onnx FRAMES OUT_PREFIX IN0.f32 [IN1.f32 ...]
// Each input file holds FRAMES frames of raw little-endian floats; each output is written to
// OUT_PREFIX<name>.f32 the same way. Used to check the engine against an independent runtime.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "speech_enhancer/nn/engine.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: speech_enhancer_nn_run_tool MODEL.onnx FRAMES OUT_PREFIX IN.f32...\n";
    return 2;
  }
  std::ifstream mf(argv[1], std::ios::binary);
  // Reads the whole model file; a file that cannot be opened yields an empty buffer, which
  // read_onnx reports as an error.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(mf)), {});
  auto graph = enhancer::nn::read_onnx(bytes);
  if (!graph.ok()) {
    std::cerr << graph.error() << "\n";
    return 1;
  }
  auto plan = enhancer::nn::compile(*graph, argv[1]);
  if (!plan.ok()) {
    std::cerr << plan.error() << "\n";
    return 1;
  }
  // A non-numeric FRAMES makes std::stoul throw, which ends the program.
  size_t frames = std::stoul(argv[2]);
  std::string prefix = argv[3];
  const auto& ins = (*plan)->inputs();
  const auto& outs = (*plan)->outputs();
  // The remaining arguments pair with the plan's inputs in order.
  if (static_cast<size_t>(argc - 4) != ins.size()) {
    std::cerr << "expected " << ins.size() << " inputs\n";
    return 2;
  }
  std::vector<std::vector<float>> data;
  for (size_t k = 0; k < ins.size(); ++k) {
    // Each file must hold at least size × frames floats, e.g. 257 × 100 = 25700; trailing data is
    // ignored, and values are read in the host's byte order.
    std::vector<float> d(ins[k].size * frames);
    std::FILE* f = std::fopen(argv[4 + k], "rb");
    if (!f || std::fread(d.data(), sizeof(float), d.size(), f) != d.size()) {
      std::cerr << "cannot read " << argv[4 + k] << "\n";
      return 1;
    }
    std::fclose(f);
    data.push_back(std::move(d));
  }
  std::vector<std::vector<float>> results(outs.size());
  // The run state carries the network's state from one step to the next, so frames must be fed in
  // time order.
  enhancer::nn::RunState rs(*plan);
  std::vector<std::span<const float>> spans(ins.size());
  for (size_t t = 0; t < frames; ++t) {
    // Frame t of input k starts t × size floats into that input's buffer.
    for (size_t k = 0; k < ins.size(); ++k) spans[k] = std::span<const float>(data[k].data() + t * ins[k].size, ins[k].size);
    auto r = rs.step(spans);
    if (!r.ok()) {
      std::cerr << r.error() << "\n";
      return 1;
    }
    for (size_t k = 0; k < outs.size(); ++k) {
      // Each output is copied out after its step and before the next, then appended to the
      // output's series.
      auto o = rs.output(k);
      results[k].insert(results[k].end(), o.begin(), o.end());
    }
  }
  for (size_t k = 0; k < outs.size(); ++k) {
    std::FILE* f = std::fopen((prefix + outs[k].name + ".f32").c_str(), "wb");
    // A file that cannot be created ends the run with status 1; outputs already written stay.
    if (!f) return 1;
    std::fwrite(results[k].data(), sizeof(float), results[k].size(), f);
    std::fclose(f);
  }
  return 0;
}
