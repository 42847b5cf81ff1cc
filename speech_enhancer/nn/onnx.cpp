#include "speech_enhancer/nn/onnx.hpp"

#include <cstring>
#include <limits>

namespace enhancer::nn {

using brenn::common::Err;
using brenn::common::Result;

int64_t Tensor::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

Tensor Tensor::zeros_f32(std::vector<int64_t> shape) {
  Tensor t;
  t.dtype = DType::F32;
  t.shape = std::move(shape);
  t.f.assign(static_cast<size_t>(t.numel()), 0.0f);
  return t;
}

const Attribute* Node::attr(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.name == key) return &a;
  return nullptr;
}

namespace {

constexpr int64_t kMaxElements = int64_t{1} << 30;

// One length-delimited protobuf message being read field by field.
class Wire {
 public:
  explicit Wire(std::span<const uint8_t> b) : p_(b.data()), end_(b.data() + b.size()) {}

  bool done() const { return p_ >= end_; }

  bool varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) return false;
      uint8_t c = *p_++;
      out |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (c < 0x80) return true;
    }
    return false;
  }

  // Reads the next field's key; wire type in `wt`. False on malformed input.
  bool key(uint32_t& field, uint32_t& wt) {
    uint64_t k;
    if (!varint(k)) return false;
    field = static_cast<uint32_t>(k >> 3);
    wt = static_cast<uint32_t>(k & 7);
    return field != 0 && k >> 3 <= 0x1fffffff;
  }

  bool bytes(std::span<const uint8_t>& out) {
    uint64_t len;
    if (!varint(len)) return false;
    if (len > static_cast<uint64_t>(end_ - p_)) return false;
    out = std::span<const uint8_t>(p_, static_cast<size_t>(len));
    p_ += len;
    return true;
  }

  bool fixed32(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    std::memcpy(&out, p_, 4);
    p_ += 4;
    return true;
  }

  bool fixed64(uint64_t& out) {
    if (end_ - p_ < 8) return false;
    std::memcpy(&out, p_, 8);
    p_ += 8;
    return true;
  }

  bool skip(uint32_t wt) {
    uint64_t v = 0;
    uint32_t v32 = 0;
    std::span<const uint8_t> s;
    switch (wt) {
      case 0: return varint(v);
      case 1: return fixed64(v);
      case 2: return bytes(s);
      case 5: return fixed32(v32);
      default: return false;  // groups (3, 4) are not used by ONNX
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string text(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

using Status = Result<brenn::common::Unit, std::string>;
Status ok() { return brenn::common::Unit{}; }
Status fail(std::string m) { return Err{std::move(m)}; }

// Reads a repeated integer field that may come packed (wire type 2) or one value at a time (wire type 0).
bool read_ints(Wire& w, uint32_t wt, std::vector<int64_t>& out) {
  if (wt == 0) {
    uint64_t v = 0;
    if (!w.varint(v)) return false;
    out.push_back(static_cast<int64_t>(v));
    return true;
  }
  if (wt != 2) return false;
  std::span<const uint8_t> s;
  if (!w.bytes(s)) return false;
  Wire inner(s);
  while (!inner.done()) {
    uint64_t v = 0;
    if (!inner.varint(v)) return false;
    out.push_back(static_cast<int64_t>(v));
  }
  return true;
}

bool read_floats(Wire& w, uint32_t wt, std::vector<float>& out) {
  if (wt == 5) {
    uint32_t v = 0;
    if (!w.fixed32(v)) return false;
    float f;
    std::memcpy(&f, &v, 4);
    out.push_back(f);
    return true;
  }
  if (wt != 2) return false;
  std::span<const uint8_t> s;
  if (!w.bytes(s)) return false;
  if (s.size() % 4 != 0) return false;
  size_t n = s.size() / 4;
  size_t at = out.size();
  out.resize(at + n);
  if (n != 0) std::memcpy(out.data() + at, s.data(), s.size());
  return true;
}

Status read_tensor(std::span<const uint8_t> b, Tensor& t, std::string* name_out) {
  Wire w(b);
  int32_t data_type = 0;
  std::vector<int64_t> dims, int_data;
  std::vector<float> float_data;
  std::span<const uint8_t> raw;
  bool has_raw = false;
  std::string name;
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return fail("malformed tensor");
    bool good = true;
    switch (field) {
      case 1: good = read_ints(w, wt, dims); break;
      case 2: {
        uint64_t v = 0;
        good = wt == 0 && w.varint(v);
        data_type = static_cast<int32_t>(v);
        break;
      }
      case 4: good = read_floats(w, wt, float_data); break;
      case 5:   // int32_data
      case 7:   // int64_data
        good = read_ints(w, wt, int_data);
        break;
      case 8: {
        std::span<const uint8_t> s;
        good = wt == 2 && w.bytes(s);
        name = text(s);
        break;
      }
      case 9: good = wt == 2 && w.bytes(raw); has_raw = true; break;
      case 13: return fail("tensor '" + name + "' keeps its data in an external file, which is not supported");
      case 14: {
        uint64_t v = 0;
        good = wt == 0 && w.varint(v);
        if (good && v != 0) return fail("tensor '" + name + "' keeps its data in an external file, which is not supported");
        break;
      }
      default: good = w.skip(wt);
    }
    if (!good) return fail("malformed tensor '" + name + "'");
  }
  if (name_out) *name_out = name;
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) return fail("tensor '" + name + "' has a negative dimension");
    if (d != 0 && n > kMaxElements / d) return fail("tensor '" + name + "' is too large");
    n *= d;
  }
  t.shape = dims;
  t.f.clear();
  t.i.clear();
  size_t un = static_cast<size_t>(n);
  auto size_error = [&] { return fail("tensor '" + name + "' holds a different number of values than its shape says"); };
  switch (data_type) {
    case 1: {  // FLOAT
      t.dtype = DType::F32;
      if (has_raw) {
        if (raw.size() != un * 4) return size_error();
        t.f.resize(un);
        if (un) std::memcpy(t.f.data(), raw.data(), raw.size());
      } else {
        if (float_data.size() != un) return size_error();
        t.f = std::move(float_data);
      }
      return ok();
    }
    case 6:    // INT32
    case 7:    // INT64
    case 9: {  // BOOL
      t.dtype = DType::I64;
      if (has_raw) {
        size_t width = data_type == 7 ? 8 : data_type == 6 ? 4 : 1;
        if (raw.size() != un * width) return size_error();
        t.i.resize(un);
        for (size_t k = 0; k < un; ++k) {
          const uint8_t* p = raw.data() + k * width;
          if (width == 8) {
            std::memcpy(&t.i[k], p, 8);
          } else if (width == 4) {
            int32_t v;
            std::memcpy(&v, p, 4);
            t.i[k] = v;
          } else {
            t.i[k] = *p != 0;
          }
        }
      } else {
        if (int_data.size() != un) return size_error();
        t.i = std::move(int_data);
        if (data_type == 6)
          for (auto& v : t.i) v = static_cast<int32_t>(static_cast<uint32_t>(v));
      }
      return ok();
    }
    default:
      return fail("tensor '" + name + "' has the unsupported element type " + std::to_string(data_type));
  }
}

Status read_attribute(std::span<const uint8_t> b, Attribute& a) {
  Wire w(b);
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return fail("malformed attribute");
    bool good = true;
    std::span<const uint8_t> s;
    switch (field) {
      case 1: good = wt == 2 && w.bytes(s); a.name = text(s); break;
      case 2: {
        uint32_t v = 0;
        good = wt == 5 && w.fixed32(v);
        std::memcpy(&a.f, &v, 4);
        a.kind = Attribute::Kind::Float;
        break;
      }
      case 3: {
        uint64_t v = 0;
        good = wt == 0 && w.varint(v);
        a.i = static_cast<int64_t>(v);
        a.kind = Attribute::Kind::Int;
        break;
      }
      case 4: good = wt == 2 && w.bytes(s); a.s = text(s); a.kind = Attribute::Kind::String; break;
      case 5: {
        good = wt == 2 && w.bytes(s);
        if (good) {
          auto r = read_tensor(s, a.t, nullptr);
          if (!r.ok()) return fail("attribute '" + a.name + "': " + r.error());
        }
        a.kind = Attribute::Kind::Tensor;
        break;
      }
      case 7: good = read_floats(w, wt, a.floats); a.kind = Attribute::Kind::Floats; break;
      case 8: good = read_ints(w, wt, a.ints); a.kind = Attribute::Kind::Ints; break;
      default: good = w.skip(wt);
    }
    if (!good) return fail("malformed attribute '" + a.name + "'");
  }
  return ok();
}

Status read_node(std::span<const uint8_t> b, Node& n) {
  Wire w(b);
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return fail("malformed node");
    bool good = true;
    std::span<const uint8_t> s;
    switch (field) {
      case 1: good = wt == 2 && w.bytes(s); n.inputs.push_back(text(s)); break;
      case 2: good = wt == 2 && w.bytes(s); n.outputs.push_back(text(s)); break;
      case 3: good = wt == 2 && w.bytes(s); n.name = text(s); break;
      case 4: good = wt == 2 && w.bytes(s); n.op_type = text(s); break;
      case 7: good = wt == 2 && w.bytes(s); n.domain = text(s); break;
      case 5: {
        good = wt == 2 && w.bytes(s);
        if (good) {
          Attribute a;
          auto r = read_attribute(s, a);
          if (!r.ok()) return fail("node '" + n.name + "': " + r.error());
          n.attributes.push_back(std::move(a));
        }
        break;
      }
      default: good = w.skip(wt);
    }
    if (!good) return fail("malformed node '" + n.name + "'");
  }
  return ok();
}

// ValueInfoProto -> TypeProto -> Tensor type -> shape -> dims.
Status read_value_info(std::span<const uint8_t> b, ValueInfo& v) {
  Wire w(b);
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return fail("malformed value info");
    std::span<const uint8_t> s;
    if (field == 1 && wt == 2) {
      if (!w.bytes(s)) return fail("malformed value info");
      v.name = text(s);
    } else if (field == 2 && wt == 2) {
      if (!w.bytes(s)) return fail("malformed value info");
      Wire type(s);
      while (!type.done()) {
        uint32_t f2, w2;
        if (!type.key(f2, w2)) return fail("malformed type of '" + v.name + "'");
        std::span<const uint8_t> tt;
        if (f2 != 1 || w2 != 2) {
          if (!type.skip(w2)) return fail("malformed type of '" + v.name + "'");
          continue;
        }
        if (!type.bytes(tt)) return fail("malformed type of '" + v.name + "'");
        Wire tensor_type(tt);
        while (!tensor_type.done()) {
          uint32_t f3, w3;
          if (!tensor_type.key(f3, w3)) return fail("malformed type of '" + v.name + "'");
          if (f3 == 1 && w3 == 0) {
            uint64_t et;
            if (!tensor_type.varint(et)) return fail("malformed type of '" + v.name + "'");
            v.elem_type = static_cast<int32_t>(et);
          } else if (f3 == 2 && w3 == 2) {
            std::span<const uint8_t> shape;
            if (!tensor_type.bytes(shape)) return fail("malformed shape of '" + v.name + "'");
            v.has_shape = true;
            Wire sw(shape);
            while (!sw.done()) {
              uint32_t f4, w4;
              std::span<const uint8_t> dim;
              if (!sw.key(f4, w4)) return fail("malformed shape of '" + v.name + "'");
              if (f4 != 1 || w4 != 2) {
                if (!sw.skip(w4)) return fail("malformed shape of '" + v.name + "'");
                continue;
              }
              if (!sw.bytes(dim)) return fail("malformed shape of '" + v.name + "'");
              int64_t value = -1;
              Wire dw(dim);
              while (!dw.done()) {
                uint32_t f5, w5;
                if (!dw.key(f5, w5)) return fail("malformed shape of '" + v.name + "'");
                if (f5 == 1 && w5 == 0) {
                  uint64_t dv;
                  if (!dw.varint(dv)) return fail("malformed shape of '" + v.name + "'");
                  value = static_cast<int64_t>(dv);
                } else if (!dw.skip(w5)) {
                  return fail("malformed shape of '" + v.name + "'");
                }
              }
              v.dims.push_back(value);
            }
          } else if (!tensor_type.skip(w3)) {
            return fail("malformed type of '" + v.name + "'");
          }
        }
      }
    } else if (!w.skip(wt)) {
      return fail("malformed value info");
    }
  }
  return ok();
}

Status read_graph(std::span<const uint8_t> b, OnnxGraph& g) {
  Wire w(b);
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return fail("malformed graph");
    std::span<const uint8_t> s;
    if (wt == 2 && (field == 1 || field == 5 || field == 11 || field == 12)) {
      if (!w.bytes(s)) return fail("malformed graph");
      if (field == 1) {
        Node n;
        auto r = read_node(s, n);
        if (!r.ok()) return r;
        g.nodes.push_back(std::move(n));
      } else if (field == 5) {
        Tensor t;
        std::string name;
        auto r = read_tensor(s, t, &name);
        if (!r.ok()) return fail("initializer: " + r.error());
        g.initializers.emplace_back(std::move(name), std::move(t));
      } else {
        ValueInfo v;
        auto r = read_value_info(s, v);
        if (!r.ok()) return r;
        (field == 11 ? g.inputs : g.outputs).push_back(std::move(v));
      }
    } else if (!w.skip(wt)) {
      return fail("malformed graph");
    }
  }
  return ok();
}

}  // namespace

Result<OnnxGraph, std::string> read_onnx(std::span<const uint8_t> bytes) {
  OnnxGraph g;
  bool has_graph = false;
  Wire w(bytes);
  while (!w.done()) {
    uint32_t field, wt;
    if (!w.key(field, wt)) return Err{std::string("not an ONNX model: malformed protobuf data")};
    std::span<const uint8_t> s;
    if (field == 7 && wt == 2) {
      if (!w.bytes(s)) return Err{std::string("not an ONNX model: malformed graph field")};
      auto r = read_graph(s, g);
      if (!r.ok()) return Err{std::move(r).error()};
      has_graph = true;
    } else if (field == 8 && wt == 2) {  // opset_import: domain 1, version 2
      if (!w.bytes(s)) return Err{std::string("not an ONNX model: malformed opset")};
      Wire o(s);
      std::string domain;
      int64_t version = 0;
      while (!o.done()) {
        uint32_t f2, w2;
        if (!o.key(f2, w2)) return Err{std::string("not an ONNX model: malformed opset")};
        std::span<const uint8_t> d;
        uint64_t v = 0;
        if (f2 == 1 && w2 == 2) {
          if (!o.bytes(d)) return Err{std::string("not an ONNX model: malformed opset")};
          domain = text(d);
        } else if (f2 == 2 && w2 == 0) {
          if (!o.varint(v)) return Err{std::string("not an ONNX model: malformed opset")};
          version = static_cast<int64_t>(v);
        } else if (!o.skip(w2)) {
          return Err{std::string("not an ONNX model: malformed opset")};
        }
      }
      if (domain.empty() || domain == "ai.onnx") g.opset = version;
    } else if (!w.skip(wt)) {
      return Err{std::string("not an ONNX model: malformed protobuf data")};
    }
  }
  if (!has_graph) return Err{std::string("not an ONNX model: no graph")};
  return g;
}

}  // namespace enhancer::nn
