#include "speech_enhancer/nn/onnx_tensor.hpp"

#include <cstring>
#include <vector>

#include "speech_enhancer/nn/protobuf.hpp"

namespace enhancer::nn {

namespace {

// A larger bound than the engine's: the reader takes what a file holds, the plan builder what it runs.
constexpr int64_t kMaxFileElements = int64_t{1} << 30;

// TensorProto's element types that the engine reads (FLOAT; INT32, INT64 and BOOL become 64-bit integers).
constexpr int32_t kFloat = 1, kInt32 = 6, kInt64 = 7, kBool = 9;

// A TensorProto's fields as they arrive; the data are checked against type and shape once all are read.
struct TensorFields {
  int32_t data_type = 0;
  std::vector<int64_t> dims, int_data;
  std::vector<float> float_data;
  std::span<const uint8_t> raw;
  bool has_raw = false;
  std::string name;
};

Status external_data(const std::string& name) {
  return fail("tensor '" + name + "' keeps its data in an external file, which is not supported");
}

// One field: dims 1, data_type 2, float_data 4, int32_data 5, int64_data 7, name 8, raw_data 9,
// external_data 13, data_location 14.
Status tensor_field(Wire& w, uint32_t field, uint32_t wt, TensorFields& t) {
  bool good = true;
  uint64_t v = 0;
  switch (field) {
    case 1: good = read_ints(w, wt, t.dims); break;
    case 2:
      good = read_varint(w, wt, v);
      t.data_type = static_cast<int32_t>(v);
      break;
    case 4: good = read_floats(w, wt, t.float_data); break;
    case 5:  // int32_data
    case 7:  // int64_data
      good = read_ints(w, wt, t.int_data);
      break;
    case 8: good = read_text(w, wt, t.name); break;
    case 9:
      good = read_message(w, wt, t.raw);
      t.has_raw = true;
      break;
    case 13: return external_data(t.name);
    case 14:
      good = read_varint(w, wt, v);
      if (good && v != 0) return external_data(t.name);
      break;
    default: good = w.skip(wt);
  }
  if (!good) return fail("malformed tensor '" + t.name + "'");
  return Unit{};
}

Result<size_t, std::string> element_count(const TensorFields& f) {
  int64_t n = 1;
  for (int64_t d : f.dims) {
    if (d < 0) return Err{"tensor '" + f.name + "' has a negative dimension"};
    if (d != 0 && n > kMaxFileElements / d) return Err{"tensor '" + f.name + "' is too large"};
    n *= d;
  }
  return static_cast<size_t>(n);
}

Status size_error(const TensorFields& f) {
  return fail("tensor '" + f.name + "' holds a different number of values than its shape says");
}

Status float_values(TensorFields& f, size_t n, Tensor& t) {
  t.dtype = DType::F32;
  if (!f.has_raw) {
    if (f.float_data.size() != n) return size_error(f);
    t.f = std::move(f.float_data);
    return Unit{};
  }
  if (f.raw.size() != n * 4) return size_error(f);
  t.f.resize(n);
  if (n) std::memcpy(t.f.data(), f.raw.data(), f.raw.size());
  return Unit{};
}

// Raw integers of `width` bytes (8, 4, or 1 for BOOL), little-endian as the file stores them.
void raw_integers(std::span<const uint8_t> raw, size_t width, std::vector<int64_t>& out) {
  for (size_t k = 0; k < out.size(); ++k) {
    const uint8_t* p = raw.data() + k * width;
    if (width == 8) {
      std::memcpy(&out[k], p, 8);
    } else if (width == 4) {
      int32_t v;
      std::memcpy(&v, p, 4);
      out[k] = v;
    } else {
      out[k] = *p != 0;
    }
  }
}

Status integer_values(TensorFields& f, size_t n, Tensor& t) {
  t.dtype = DType::I64;
  if (!f.has_raw) {
    if (f.int_data.size() != n) return size_error(f);
    t.i = std::move(f.int_data);
    // int32_data holds each value as a varint of its 32-bit two's complement.
    if (f.data_type == kInt32)
      for (auto& v : t.i) v = static_cast<int32_t>(static_cast<uint32_t>(v));
    return Unit{};
  }
  size_t width = f.data_type == kInt64 ? 8 : f.data_type == kInt32 ? 4 : 1;
  if (f.raw.size() != n * width) return size_error(f);
  t.i.resize(n);
  raw_integers(f.raw, width, t.i);
  return Unit{};
}

}  // namespace

Status read_tensor(std::span<const uint8_t> b, Tensor& t, std::string* name_out) {
  TensorFields f;
  JORV_TRY_VOID(read_fields(b, "malformed tensor",
                            [&](Wire& w, uint32_t field, uint32_t wt) { return tensor_field(w, field, wt, f); }));
  if (name_out) *name_out = f.name;
  JORV_TRY(size_t n, element_count(f));
  t.shape = f.dims;
  t.f.clear();
  t.i.clear();
  switch (f.data_type) {
    case kFloat: return float_values(f, n, t);
    case kInt32:
    case kInt64:
    case kBool: return integer_values(f, n, t);
    default: return fail("tensor '" + f.name + "' has the unsupported element type " + std::to_string(f.data_type));
  }
}

}  // namespace enhancer::nn
