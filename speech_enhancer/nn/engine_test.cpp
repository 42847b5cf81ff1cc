/*
 * Tests compiling and stepping the engine on three shipped model files and on small graphs built
 * by hand with a minimal protobuf writer. The hand-made graphs check values traced frame by frame:
 * convolution history, constants from Constant nodes and typed fields, and a GRU against a plain
 * reference. Other cases check which graphs are refused and with what message. Malformed constants
 * and randomly damaged model bytes must yield an error or a plan, never a crash.
 */
#include "speech_enhancer/nn/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace enhancer::nn {
namespace {

using base::Err;
using base::Result;

// A missing file yields an empty vector, which each caller asserts against before parsing.
std::vector<uint8_t> read_model(const std::string& name) {
  const char* dir = std::getenv("JORV_MODELS_DIR");  // set by CTest; run by hand from the repository root
  std::ifstream f(std::string(dir ? dir : "models") + "/dfn3/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST(Engine, CompilesTheThreeNetworksIntoOneFrameSteps) {
  struct Case {
    const char* file;
    std::vector<std::string> inputs, outputs;
    size_t state_floats;
  };
  // Each case lists the expected input and output names in graph order and the expected total of
  // per-stream state floats.
  std::vector<Case> cases = {
      {"enc.onnx", {"feat_erb", "feat_spec"}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"},
       256 + 1 * 2 * 32 + 2 * 2 * 96},
      {"erb_dec.onnx", {"emb", "e3", "e2", "e1", "e0"}, {"m"}, 2 * 256},
      {"df_dec.onnx", {"emb", "c0"}, {"coefs", "235"}, 2 * 256 + std::size_t{64} * 4 * 96},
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
    // Every input is filled with 0.1; only finiteness of the outputs is checked, not their values.
    for (const auto& port : p.inputs()) data.emplace_back(port.size, 0.1f);
    std::vector<std::span<const float>> spans(data.begin(), data.end());
    auto r = rs.step(spans);
    ASSERT_TRUE(r.ok()) << r.error();
    for (size_t k = 0; k < p.outputs().size(); ++k)
      for (float v : rs.output(k)) ASSERT_TRUE(std::isfinite(v));
  }
}


// --- a minimal ONNX writer for small hand-made graphs ---

struct Pb {
  std::string s;
  // Protobuf base-128 varint: seven bits per byte, lowest first, high bit set on all but the last
  // byte; 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      s.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
  }
  // Key is field << 3 with wire type 0; a negative int64 is cast to uint64 and so takes ten bytes,
  // as protobuf encodes int64.
  Pb& i(uint32_t field, int64_t v) {
    varint(field << 3);
    varint(static_cast<uint64_t>(v));
    return *this;
  }
  // Wire type 2: a length varint followed by the bytes, used for strings, nested messages and
  // packed fields.
  Pb& b(uint32_t field, const std::string& v) {
    varint(field << 3 | 2);
    varint(v.size());
    s += v;
    return *this;
  }
  // Wire type 5: four bytes copied straight from the float's memory.
  Pb& f(uint32_t field, float v) {
    varint(field << 3 | 5);
    char c[4];
    std::memcpy(c, &v, 4);
    s.append(c, 4);
    return *this;
  }
};

// ONNX TensorProto: dims in field 1, data_type 1 (float) in field 2, name in 8, the values as raw
// bytes in 9.
std::string tensor(const std::string& name, std::vector<int64_t> dims, std::vector<float> values) {
  Pb t;
  for (auto d : dims) t.i(1, d);
  t.i(2, 1).b(8, name);
  std::string raw(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());  // an empty vector's data() may be null
  return t.b(9, raw).s;
}
// One-dimensional int64 tensor (data_type 7) whose single dim is the value count; a scalar input
// is written as shape {1}.
std::string int_tensor(const std::string& name, std::vector<int64_t> values) {
  Pb t;
  t.i(1, static_cast<int64_t>(values.size())).i(2, 7).b(8, name);
  for (auto v : values) t.i(7, v);  // unpacked int64_data
  return t.s;
}
// AttributeProto with name in field 1, the ints packed into field 8 and type 7 (INTS) in field 20.
std::string attr_ints(const std::string& name, std::vector<int64_t> v) {
  Pb a;
  a.b(1, name);
  Pb packed;
  for (auto x : v) packed.varint(static_cast<uint64_t>(x));
  return a.b(8, packed.s).i(20, 7).s;
}
// AttributeProto of type 2 (INT) with the value in field 3.
std::string attr_int(const std::string& name, int64_t v) { return Pb().b(1, name).i(3, v).i(20, 2).s; }
// NodeProto: inputs in field 1, outputs in 2, a name in 3, the op type in 4 and attributes in 5;
// an empty input name marks an omitted optional input.
std::string node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out,
                 std::vector<std::string> attrs = {}) {
  Pb n;
  for (auto& x : in) n.b(1, x);
  for (auto& x : out) n.b(2, x);
  n.b(3, op + "_node").b(4, op);
  for (auto& a : attrs) n.b(5, a);
  return n.s;
}
std::string value_info(const std::string& name, std::vector<int64_t> dims) {
  Pb shape;
  // A negative dimension becomes the symbolic dim_param "T", the free time axis; others become
  // fixed dim_value entries.
  for (auto d : dims) shape.b(1, d < 0 ? Pb().b(2, "T").s : Pb().i(1, d).s);
  Pb tt;
  tt.i(1, 1).b(2, shape.s);
  return Pb().b(1, name).b(2, Pb().b(1, tt.s).s).s;
}
// Wraps the graph (nodes, name, initializers, inputs, outputs) in a ModelProto with ir_version 7
// and an opset 12 import for the default domain.
std::vector<uint8_t> model(std::vector<std::string> nodes, std::vector<std::string> inits,
                           std::vector<std::string> inputs, std::vector<std::string> outputs) {
  Pb g;
  for (auto& n : nodes) g.b(1, n);
  g.b(2, "test");
  for (auto& t : inits) g.b(5, t);
  for (auto& v : inputs) g.b(11, v);
  for (auto& v : outputs) g.b(12, v);
  Pb m;
  m.i(1, 7).b(7, g.s).b(8, Pb().b(1, "").i(2, 12).s);
  return std::vector<uint8_t>(m.s.begin(), m.s.end());
}

Result<std::shared_ptr<const Plan>, std::string> build(const std::vector<uint8_t>& bytes) {
  auto g = read_onnx(bytes);
  if (!g.ok()) return Err{g.error()};
  return compile(*g, "test");
}

// Trace for bin 0 (x = 1, 2, 3, 4) from zero history: 3·1 = 3, 1·0 + 2·1 + 3·2 = 8, 1·1 + 2·2 +
// 3·3 = 14, then 20; bin 1 is ten times that. State is 2 past frames × 2 bins = 4 floats.
TEST(Engine, PadInFrontOfAConvolutionBecomesHistory) {
  // y[t] = 1·x[t-2] + 2·x[t-1] + 3·x[t] per frequency bin, from a time pad of 2 and a 3x1 kernel.
  auto bytes = model({node("Pad", {"x", "pads"}, {"p"}), node("Conv", {"p", "w"}, {"y"}, {attr_ints("kernel_shape", {3, 1})})},
                     {int_tensor("pads", {0, 0, 2, 0, 0, 0, 0, 0}), tensor("w", {1, 1, 3, 1}, {1, 2, 3})},
                     {value_info("x", {1, 1, -1, 2})}, {value_info("y", {1, 1, -1, 2})});
  auto plan = build(bytes);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ((*plan)->state_floats(), 4u);
  RunState rs(*plan);
  std::vector<float> xs = {1, 10, 2, 20, 3, 30, 4, 40};
  std::vector<float> want = {3, 30, 8, 80, 14, 140, 20, 200};
  for (size_t t = 0; t < 4; ++t) {
    std::span<const float> in[1] = {std::span<const float>(xs.data() + 2 * t, 2)};
    ASSERT_TRUE(rs.step(in).ok());
    EXPECT_EQ(rs.output(0)[0], want[2 * t]) << t;
    EXPECT_EQ(rs.output(0)[1], want[2 * t + 1]) << t;
  }
  // A copy continues the stream; a new run state starts from silence again.
  RunState copy = rs;
  std::span<const float> in[1] = {std::span<const float>(xs.data(), 2)};
  ASSERT_TRUE(copy.step(in).ok());
  EXPECT_EQ(copy.output(0)[0], 3 * 1 + 2 * 4 + 1 * 3);
  // Zero history leaves only the current-frame term, 3·1.
  RunState fresh(*plan);
  ASSERT_TRUE(fresh.step(in).ok());
  EXPECT_EQ(fresh.output(0)[0], 3.0f);
  // Wrong input sizes are errors, not reads past a buffer.
  std::vector<float> short_in(1);
  std::span<const float> bad[1] = {short_in};
  auto r = rs.step(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("needs 2 values, got 1"), std::string::npos);
}

// c is float data packed as raw 4-byte values in one length-delimited field 4, held in a TENSOR
// attribute (type 4, field 5); d repeats field 4 as separate fixed32 values.
TEST(Engine, WeightsFromConstantNodesAndTypedData) {
  // c: a Constant node holding packed float_data; d: an initializer with one float_data field per value.
  Pb packed;
  for (float v : {1.5f, -2.0f}) {
    char b[4];
    std::memcpy(b, &v, 4);
    packed.s.append(b, 4);
  }
  Pb c;
  c.i(1, 2).i(2, 1).b(4, packed.s);
  std::string value_attr = Pb().b(1, "value").b(5, c.s).i(20, 4).s;
  Pb d;
  d.i(1, 2).i(2, 1).b(8, "d").f(4, 3.0f).f(4, 0.5f);
  auto bytes = model({node("Constant", {}, {"c"}, {value_attr}), node("Add", {"x", "c"}, {"s"}),
                      node("Mul", {"s", "d"}, {"y"})},
                     {d.s}, {value_info("x", {1, 1, -1, 2})}, {value_info("y", {1, 1, -1, 2})});
  auto plan = build(bytes);
  ASSERT_TRUE(plan.ok()) << plan.error();
  RunState rs(*plan);
  std::vector<float> x = {1.0f, 4.0f};
  std::span<const float> in[1] = {x};
  ASSERT_TRUE(rs.step(in).ok());
  // Trace: x = [1, 4], c = [1.5, -2], d = [3, 0.5], giving 2.5·3 = 7.5 and 2·0.5 = 1.
  EXPECT_EQ(rs.output(0)[0], (1.0f + 1.5f) * 3.0f);
  EXPECT_EQ(rs.output(0)[1], (4.0f - 2.0f) * 0.5f);
}

TEST(Engine, RefusesGraphsThatCannotStream) {
  auto conv = [](std::vector<int64_t> kernel, std::vector<int64_t> pads) {
    return node("Conv", {"p", "w"}, {"y"}, {attr_ints("kernel_shape", kernel), attr_ints("pads", pads)});
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  auto in = value_info("x", {1, 1, -1, 2});
  auto out = value_info("y", {1, 1, -1, 2});
  auto w3 = tensor("w", {1, 1, 3, 1}, {1, 2, 3});
  // ONNX Pad pads list all begins then all ends, so the first case pads 1 past and 1 future frame
  // on the time axis; the Conv pads attribute orders begin time, begin frequency, end time, end
  // frequency.
  std::vector<Case> cases = {
      {"pad of future frames",
       model({node("Pad", {"x", "pads"}, {"p"}), conv({3, 1}, {0, 0, 0, 0})},
             {int_tensor("pads", {0, 0, 1, 0, 0, 0, 1, 0}), w3}, {in}, {out}),
       "the padding needs 1 future frames"},
      {"convolution padding the time axis",
       model({node("Identity", {"x"}, {"p"}), conv({3, 1}, {2, 0, 0, 0})}, {w3}, {in}, {out}),
       "padding of past frames inside a convolution cannot be streamed"},
      {"convolution over time without history",
       model({node("Identity", {"x"}, {"p"}), conv({3, 1}, {0, 0, 0, 0})}, {w3}, {in}, {out}),
       "past frames must come from a padding in front of it"},
      {"padded frames read by another operator",
       model({node("Pad", {"x", "pads"}, {"p"}), node("Relu", {"p"}, {"y"})},
             {int_tensor("pads", {0, 0, 2, 0, 0, 0, 0, 0})}, {in}, {out}),
       "a time-padded tensor may only feed a convolution"},
      {"unknown operator", model({node("Softmax", {"x"}, {"y"})}, {}, {in}, {out}), "unsupported operator"},
      {"unknown value", model({node("Relu", {"nothing"}, {"y"})}, {}, {in}, {out}), "unknown value 'nothing'"},
      {"output never computed", model({node("Relu", {"x"}, {"z"})}, {}, {in}, {out}),
       "output 'y' is not computed by the graph"},
  };
  for (const auto& c : cases) {
    auto plan = build(c.bytes);
    ASSERT_FALSE(plan.ok()) << c.what;
    EXPECT_NE(plan.error().find(c.error), std::string::npos) << c.what << ": " << plan.error();
  }
}

// The GRU of a frame, written out plainly (gates z, r, h).
std::vector<float> gru_reference(const std::vector<float>& W, const std::vector<float>& R, const std::vector<float>& B,
                                 const std::vector<float>& x, const std::vector<float>& h, bool lbr) {
  // Follows the ONNX GRU layout: W, R and B stack the z, r, h gates in that order, and B holds the
  // W biases before the R biases. Doubles keep the reference well inside the 1e-5 tolerance.
  size_t H = h.size(), I = x.size();
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::vector<double> z(H), r(H);
  for (size_t k = 0; k < H; ++k) {
    double gz = B[k] + B[3 * H + k], gr = B[H + k] + B[4 * H + k];
    for (size_t j = 0; j < I; ++j) gz += W[k * I + j] * x[j], gr += W[(H + k) * I + j] * x[j];
    for (size_t j = 0; j < H; ++j) gz += R[k * H + j] * h[j], gr += R[(H + k) * H + j] * h[j];
    z[k] = sig(gz);
    r[k] = sig(gr);
  }
  std::vector<float> out(H);
  for (size_t k = 0; k < H; ++k) {
    double wx = B[2 * H + k], rh = B[5 * H + k];
    for (size_t j = 0; j < I; ++j) wx += W[(2 * H + k) * I + j] * x[j];
    // With linear_before_reset the reset gate scales R·h plus its bias; without it the reset gate
    // scales h before the product and the bias is added unscaled.
    if (lbr) {
      for (size_t j = 0; j < H; ++j) rh += R[(2 * H + k) * H + j] * h[j];
      rh *= r[k];
    } else {
      for (size_t j = 0; j < H; ++j) rh += R[(2 * H + k) * H + j] * r[j] * h[j];
    }
    double n = std::tanh(wx + rh);
    out[k] = static_cast<float>((1 - z[k]) * n + z[k] * h[k]);
  }
  return out;
}

// Weights come from sin and cos so the test is repeatable. The hidden state starts from the h0
// initializer, and the reference carries its own h, so each step's output must match the reference
// applied to the running state.
TEST(Engine, GruCarriesItsHiddenStateAcrossSteps) {
  const int64_t H = 3, I = 2;
  std::vector<float> W(3 * H * I), R(3 * H * H), B(6 * H), h0 = {0.1f, -0.2f, 0.3f};
  for (size_t k = 0; k < W.size(); ++k) W[k] = std::sin(0.7f * k);
  for (size_t k = 0; k < R.size(); ++k) R[k] = std::cos(0.3f * k) * 0.5f;
  for (size_t k = 0; k < B.size(); ++k) B[k] = 0.05f * static_cast<float>(k) - 0.4f;
  for (int lbr : {0, 1}) {
    // The empty fifth input skips sequence_lens so that h0 lands in the sixth slot.
    auto bytes = model({node("GRU", {"x", "W", "R", "B", "", "h0"}, {"y", "yh"},
                             {attr_int("hidden_size", H), attr_int("linear_before_reset", lbr)})},
                       {tensor("W", {1, 3 * H, I}, W), tensor("R", {1, 3 * H, H}, R), tensor("B", {1, 6 * H}, B),
                        tensor("h0", {1, 1, H}, h0)},
                       {value_info("x", {-1, 1, I})}, {value_info("y", {-1, 1, 1, H})});
    auto plan = build(bytes);
    ASSERT_TRUE(plan.ok()) << plan.error();
    RunState rs(*plan);
    std::vector<float> h = h0;
    for (int t = 0; t < 5; ++t) {
      std::vector<float> x = {std::sin(1.0f + t), std::cos(2.0f * t)};
      h = gru_reference(W, R, B, x, h, lbr != 0);
      std::span<const float> in[1] = {x};
      ASSERT_TRUE(rs.step(in).ok());
      for (int64_t k = 0; k < H; ++k) EXPECT_NEAR(rs.output(0)[k], h[k], 1e-5f) << "lbr " << lbr << " t " << t;
    }
  }
}

// Graphs that are well-formed protobuf but wrong in what they hold: each is an error or a plan, never a
// crash. Each runs in a child process, since a crash would otherwise end the whole test program.
TEST(Engine, ConstantsOfTheWrongTypeOrSizeAreNotCrashes) {
  auto in = value_info("x", {1, -1, 2});
  auto out = value_info("y", {1, -1, 2});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;  // nullptr: the graph compiles
  };
  std::vector<Case> cases = {
      {"range with a float limit",
       model({node("Range", {"s", "l", "d"}, {"r"}), node("Add", {"x", "r"}, {"y"})},
             {int_tensor("s", {0}), tensor("l", {}, {2.0f}), int_tensor("d", {1})}, {in}, {out}),
       "only integer scalar ranges are supported"},
      {"range with a float step",
       model({node("Range", {"s", "l", "d"}, {"r"}), node("Add", {"x", "r"}, {"y"})},
             {int_tensor("s", {0}), int_tensor("l", {2}), tensor("d", {}, {1.0f})}, {in}, {out}),
       "only integer scalar ranges are supported"},
      {"matrix product over an empty axis",
       model({node("MatMul", {"x", "w"}, {"y"})}, {tensor("w", {0, 2}, {})}, {value_info("x", {1, -1, 0})}, {out}),
       nullptr},
  };
  for (const auto& c : cases) {
    // Exit code 0 means the outcome matched the case: the expected error text, or a plan when no
    // error is given. A crash or a mismatch ends the child some other way, and a mismatch prints
    // what happened to stderr.
    EXPECT_EXIT(
        {
          auto plan = build(c.bytes);
          bool as_expected = c.error ? !plan.ok() && plan.error().find(c.error) != std::string::npos : plan.ok();
          if (!as_expected) std::fprintf(stderr, "%s\n", plan.ok() ? "compiled" : plan.error().c_str());
          std::exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

TEST(Engine, DamagedModelsAreErrorsNotCrashes) {
  auto bytes = read_model("erb_dec.onnx");
  ASSERT_FALSE(bytes.empty());
  // A fixed seed makes the damage the same on every run.
  std::mt19937 rng(11);
  for (int k = 0; k < 40; ++k) {
    // Even rounds truncate the file at a random length, possibly to nothing; odd rounds replace
    // that with a full copy that has 8 random single bits flipped.
    std::vector<uint8_t> damaged(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(rng() % bytes.size()));
    if (k % 2) {
      damaged = bytes;
      for (int j = 0; j < 8; ++j) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    auto g = read_onnx(damaged);
    if (g.ok()) (void)compile(*g, "damaged");  // may or may not compile; it must not crash
  }
  // Zero bytes parse to a model with no graph, which is the error reported.
  auto empty = read_onnx({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "not an ONNX model: no graph");
}
}  // namespace
}  // namespace enhancer::nn
