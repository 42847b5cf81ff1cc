// The protobuf wire format, as far as the ONNX reader needs it: a cursor over one length-delimited message,
// the packed and unpacked forms of repeated numbers, and the loop over a message's fields that every
// message reader shares.
//
// Nothing here trusts its input: every length is checked against what is left of the message.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "speech_enhancer/nn/status.hpp"

namespace enhancer::nn {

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

  bool skip(uint32_t wt);

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;
constexpr uint32_t kFixed32 = 5;

// Reads the fields of the message in `bytes` in order: `on(w, field, wire_type)` reads or skips each
// field's value and says whether the field was well formed. A key that cannot be read ends the message
// with the error `bad_key`.
template <class OnField>
Status read_fields(std::span<const uint8_t> bytes, const std::string& bad_key, OnField&& on) {
  Wire w(bytes);
  while (!w.done()) {
    uint32_t field = 0, wt = 0;
    if (!w.key(field, wt)) return fail(bad_key);
    JORV_TRY_VOID(on(w, field, wt));
  }
  return Unit{};
}

std::string text(std::span<const uint8_t> s);

// The readers of one field's value: false on malformed input (or a wire type the field cannot have).
// A repeated number field may come packed (wire type 2) or one value at a time.
bool read_ints(Wire& w, uint32_t wt, std::vector<int64_t>& out);
bool read_floats(Wire& w, uint32_t wt, std::vector<float>& out);
// A string field; `out` is emptied when the field is malformed, so that errors name what was read.
bool read_text(Wire& w, uint32_t wt, std::string& out);
bool read_varint(Wire& w, uint32_t wt, uint64_t& out);
// A nested message's bytes.
bool read_message(Wire& w, uint32_t wt, std::span<const uint8_t>& out);

}  // namespace enhancer::nn
