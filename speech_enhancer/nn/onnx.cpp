/*
 * Parses an ONNX model's protobuf bytes into an OnnxGraph through a chain of readers, one per
 * message type. read_onnx reads the ModelProto and passes the graph and opset fields down to
 * read_graph and read_opset. The graph reader passes nodes, initializers and value infos to their
 * own readers, and so on down to dimensions and attributes. Each reader is a callback given to
 * read_fields with one message's bytes and returns a failing Status on malformed data. Field
 * numbers it does not know are skipped by wire type, and errors are prefixed with the node,
 * attribute or value name at each level.
 */
#include "speech_enhancer/nn/onnx.hpp"

#include <cstring>

#include "speech_enhancer/nn/onnx_tensor.hpp"
#include "speech_enhancer/nn/protobuf.hpp"

namespace enhancer::nn {

// Product of the dimensions: an empty shape (a scalar) gives 1, and any zero dimension gives 0;
// nothing here guards against overflow.
int64_t Tensor::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

Tensor Tensor::zeros_f32(std::vector<int64_t> shape) {
  Tensor t;
  t.dtype = DType::F32;
  t.shape = std::move(shape);
  // numel() runs after the shape is moved into t, so it sees the new dimensions.
  t.f.assign(static_cast<size_t>(t.numel()), 0.0f);
  return t;
}

// Linear search: with duplicate names the first attribute wins, and nullptr means the node has no
// such attribute.
const Attribute* Node::attr(std::string_view key) const {
  for (const auto& a : attributes)
    if (a.name == key) return &a;
  return nullptr;
}

// One reader per message, from the model down; each reads its own fields and hands nested messages to the
// reader below. Unknown fields are skipped.
namespace {

// ---- NodeProto and its AttributeProto ----

// AttributeProto: name 1, f 2, i 3, s 4, t 5, floats 7, ints 8.
Status attribute_field(Wire& w, uint32_t field, uint32_t wt, Attribute& a) {
  using Kind = Attribute::Kind;
  bool good = true;
  uint32_t f32 = 0;
  uint64_t v = 0;
  std::span<const uint8_t> s;
  switch (field) {
    case 1: good = read_text(w, wt, a.name); break;
    case 2:
      // The float field must arrive as fixed32; its four bytes are copied bit for bit into the
      // float.
      good = wt == kFixed32 && w.fixed32(f32);
      std::memcpy(&a.f, &f32, 4);
      a.kind = Kind::Float;
      break;
    case 3:
      good = read_varint(w, wt, v);
      // The varint is reinterpreted as two's complement, so -1, stored as the full 64-bit pattern,
      // reads back as -1.
      a.i = static_cast<int64_t>(v);
      a.kind = Kind::Int;
      break;
    case 4:
      good = read_text(w, wt, a.s);
      a.kind = Kind::String;
      break;
    case 5:
      good = read_message(w, wt, s);
      if (good) {
        // The attribute's name appears in this error only if its name field came before the tensor
        // field.
        auto r = read_tensor(s, a.t, nullptr);
        if (!r.ok()) return fail("attribute '" + a.name + "': " + r.error());
      }
      a.kind = Kind::Tensor;
      break;
    case 7:
      good = read_floats(w, wt, a.floats);
      a.kind = Kind::Floats;
      break;
    case 8:
      good = read_ints(w, wt, a.ints);
      a.kind = Kind::Ints;
      break;
    default: good = w.skip(wt);
  }
  // a.name is still empty here when the failing field precedes the name field.
  if (!good) return fail("malformed attribute '" + a.name + "'");
  return Unit{};
}

Status read_attribute(std::span<const uint8_t> b, Attribute& a) {
  return read_fields(b, "malformed attribute",
                     [&](Wire& w, uint32_t field, uint32_t wt) { return attribute_field(w, field, wt, a); });
}

// NodeProto: input 1, output 2, name 3, op_type 4, attribute 5, domain 7.
Status node_field(Wire& w, uint32_t field, uint32_t wt, Node& n) {
  bool good = true;
  std::span<const uint8_t> s;
  switch (field) {
    // Each input or output field appends one name, so position in the list follows field order in
    // the file; operators address inputs by that position.
    case 1: good = read_text(w, wt, n.inputs.emplace_back()); break;
    case 2: good = read_text(w, wt, n.outputs.emplace_back()); break;
    case 3: good = read_text(w, wt, n.name); break;
    case 4: good = read_text(w, wt, n.op_type); break;
    case 7: good = read_text(w, wt, n.domain); break;
    case 5:
      good = read_message(w, wt, s);
      if (good) {
        // The attribute is appended only after it has parsed in full.
        Attribute a;
        auto r = read_attribute(s, a);
        if (!r.ok()) return fail("node '" + n.name + "': " + r.error());
        n.attributes.push_back(std::move(a));
      }
      break;
    default: good = w.skip(wt);
  }
  if (!good) return fail("malformed node '" + n.name + "'");
  return Unit{};
}

Status read_node(std::span<const uint8_t> b, Node& n) {
  return read_fields(b, "malformed node",
                     [&](Wire& w, uint32_t field, uint32_t wt) { return node_field(w, field, wt, n); });
}

// ---- ValueInfoProto → TypeProto → TypeProto.Tensor → TensorShapeProto → Dimension ----

// Dimension: dim_value 1 (a symbolic dim_param reads -1).
Status read_dim(std::span<const uint8_t> b, const std::string& malformed, int64_t& value) {
  // Only a varint field 1 (dim_value) sets value; a dim_param is skipped, so the caller's -1
  // remains.
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    uint64_t dv = 0;
    bool good = field == 1 && wt == kVarint ? w.varint(dv) : w.skip(wt);
    if (!good) return fail(malformed);
    if (field == 1 && wt == kVarint) value = static_cast<int64_t>(dv);
    return Unit{};
  });
}

// TensorShapeProto: dim 1.
Status read_shape(std::span<const uint8_t> b, ValueInfo& v) {
  const std::string malformed = "malformed shape of '" + v.name + "'";
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    if (field != 1 || wt != kLengthDelimited) return w.skip(wt) ? Status{Unit{}} : fail(malformed);
    std::span<const uint8_t> dim;
    if (!w.bytes(dim)) return fail(malformed);
    // Default for a symbolic dimension, which read_dim leaves unchanged.
    int64_t value = -1;
    JORV_TRY_VOID(read_dim(dim, malformed, value));
    v.dims.push_back(value);
    return Unit{};
  });
}

// TypeProto.Tensor: elem_type 1, shape 2.
Status read_tensor_type(std::span<const uint8_t> b, ValueInfo& v) {
  const std::string malformed = "malformed type of '" + v.name + "'";
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    std::span<const uint8_t> shape;
    uint64_t et = 0;
    if (field == 1 && wt == kVarint) {
      if (!w.varint(et)) return fail(malformed);
      v.elem_type = static_cast<int32_t>(et);
      return Unit{};
    }
    if (field != 2 || wt != kLengthDelimited) return w.skip(wt) ? Status{Unit{}} : fail(malformed);
    if (!w.bytes(shape)) return fail("malformed shape of '" + v.name + "'");
    // Set before any dimension is read, so a shape message with no dims gives has_shape true and
    // empty dims (a scalar), unlike a missing shape.
    v.has_shape = true;
    return read_shape(shape, v);
  });
}

// TypeProto: tensor_type 1 (sequences, maps and the rest are skipped).
Status read_type(std::span<const uint8_t> b, ValueInfo& v) {
  const std::string malformed = "malformed type of '" + v.name + "'";
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    if (field != 1 || wt != kLengthDelimited) return w.skip(wt) ? Status{Unit{}} : fail(malformed);
    std::span<const uint8_t> tt;
    if (!w.bytes(tt)) return fail(malformed);
    return read_tensor_type(tt, v);
  });
}

// ValueInfoProto: name 1, type 2.
Status read_value_info(std::span<const uint8_t> b, ValueInfo& v) {
  const std::string malformed = "malformed value info";
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    std::span<const uint8_t> s;
    if ((field != 1 && field != 2) || wt != kLengthDelimited) return w.skip(wt) ? Status{Unit{}} : fail(malformed);
    if (!w.bytes(s)) return fail(malformed);
    // read_type uses v.name in its errors, which is filled only if the name field came first.
    if (field == 2) return read_type(s, v);
    v.name = text(s);
    return Unit{};
  });
}

// ---- GraphProto ----

// GraphProto: node 1, initializer 5, input 11, output 12.
Status graph_field(std::span<const uint8_t> s, uint32_t field, OnnxGraph& g) {
  if (field == 1) {
    // The node is appended before parsing; on failure it stays half-filled, but the whole read
    // fails.
    JORV_TRY_VOID(read_node(s, g.nodes.emplace_back()));
    return Unit{};
  }
  if (field == 5) {
    Tensor t;
    std::string name;
    auto r = read_tensor(s, t, &name);
    if (!r.ok()) return fail("initializer: " + r.error());
    g.initializers.emplace_back(std::move(name), std::move(t));
    return Unit{};
  }
  // Only fields 11 and 12 get past read_graph's filter, so anything not 11 is an output.
  JORV_TRY_VOID(read_value_info(s, (field == 11 ? g.inputs : g.outputs).emplace_back()));
  return Unit{};
}

Status read_graph(std::span<const uint8_t> b, OnnxGraph& g) {
  const std::string malformed = "malformed graph";
  return read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    // A known field number with a wire type other than length-delimited is skipped, not rejected.
    bool known = field == 1 || field == 5 || field == 11 || field == 12;
    if (!known || wt != kLengthDelimited) return w.skip(wt) ? Status{Unit{}} : fail(malformed);
    std::span<const uint8_t> s;
    if (!w.bytes(s)) return fail(malformed);
    return graph_field(s, field, g);
  });
}

// ---- ModelProto ----

// OperatorSetIdProto: domain 1, version 2. Only the default domain's version is kept.
Status read_opset(std::span<const uint8_t> b, OnnxGraph& g) {
  const std::string malformed = "not an ONNX model: malformed opset";
  std::string domain;
  int64_t version = 0;
  JORV_TRY_VOID(read_fields(b, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    std::span<const uint8_t> d;
    uint64_t v = 0;
    bool good = true;
    if (field == 1 && wt == kLengthDelimited) {
      good = w.bytes(d);
      domain = text(d);
    } else if (field == 2 && wt == kVarint) {
      good = w.varint(v);
      version = static_cast<int64_t>(v);
    } else {
      good = w.skip(wt);
    }
    return good ? Status{Unit{}} : fail(malformed);
  }));
  // Other domains' versions are dropped; with several default-domain entries the last one wins,
  // and a missing version field gives 0.
  if (domain.empty() || domain == "ai.onnx") g.opset = version;
  return Unit{};
}

}  // namespace

// ModelProto: graph 7, opset_import 8.
Result<OnnxGraph, std::string> read_onnx(std::span<const uint8_t> bytes) {
  OnnxGraph g;
  bool has_graph = false;
  const std::string malformed = "not an ONNX model: malformed protobuf data";
  // All fields write into the same g, so a second graph field appends its nodes, initializers and
  // values to the first's.
  JORV_TRY_VOID(read_fields(bytes, malformed, [&](Wire& w, uint32_t field, uint32_t wt) -> Status {
    std::span<const uint8_t> s;
    if (field == 7 && wt == kLengthDelimited) {
      if (!w.bytes(s)) return fail("not an ONNX model: malformed graph field");
      has_graph = true;
      return read_graph(s, g);
    }
    if (field == 8 && wt == kLengthDelimited) {
      if (!w.bytes(s)) return fail("not an ONNX model: malformed opset");
      return read_opset(s, g);
    }
    return w.skip(wt) ? Status{Unit{}} : fail(malformed);
  }));
  // Bytes that parse cleanly but hold no graph field are still refused, which includes an empty
  // buffer.
  if (!has_graph) return Err{std::string("not an ONNX model: no graph")};
  return g;
}

}  // namespace enhancer::nn
