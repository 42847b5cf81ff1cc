/*
 * Out-of-line parts of the wire reader. skip passes over a field the caller does not read, chosen
 * by its wire type. The read_ functions check the wire type before reading a value, and they
 * append repeated numbers to what the vector already holds. Each of them reports malformed input
 * by returning false.
 */
#include "speech_enhancer/nn/protobuf.hpp"

namespace enhancer::nn {

bool Wire::skip(uint32_t wt) {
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

std::string text(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

bool read_ints(Wire& w, uint32_t wt, std::vector<int64_t>& out) {
  if (wt == kVarint) {
    uint64_t v = 0;
    if (!w.varint(v)) return false;
    // A negative int64 arrives as a ten-byte varint, and the cast restores it.
    out.push_back(static_cast<int64_t>(v));
    return true;
  }
  if (wt != kLengthDelimited) return false;
  std::span<const uint8_t> s;
  if (!w.bytes(s)) return false;
  Wire inner(s);
  // In the packed form the payload is read as its own message until exhausted; a truncated varint
  // fails the field after the earlier values were already appended.
  while (!inner.done()) {
    uint64_t v = 0;
    if (!inner.varint(v)) return false;
    out.push_back(static_cast<int64_t>(v));
  }
  return true;
}

bool read_floats(Wire& w, uint32_t wt, std::vector<float>& out) {
  if (wt == kFixed32) {
    uint32_t v = 0;
    if (!w.fixed32(v)) return false;
    float f;
    std::memcpy(&f, &v, 4);
    out.push_back(f);
    return true;
  }
  if (wt != kLengthDelimited) return false;
  std::span<const uint8_t> s;
  if (!w.bytes(s)) return false;
  // A length that is not a multiple of 4 fails before anything is appended.
  if (s.size() % 4 != 0) return false;
  size_t n = s.size() / 4;
  size_t at = out.size();
  out.resize(at + n);
  if (n != 0) std::memcpy(out.data() + at, s.data(), s.size());
  return true;
}

bool read_text(Wire& w, uint32_t wt, std::string& out) {
  std::span<const uint8_t> s;
  bool good = wt == kLengthDelimited && w.bytes(s);
  out = text(s);
  return good;
}

bool read_varint(Wire& w, uint32_t wt, uint64_t& out) { return wt == kVarint && w.varint(out); }

bool read_message(Wire& w, uint32_t wt, std::span<const uint8_t>& out) {
  return wt == kLengthDelimited && w.bytes(out);
}

}  // namespace enhancer::nn
