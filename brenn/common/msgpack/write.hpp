// MessagePack writing primitives: every value in its shortest form, big-endian, into a growable or a
// fixed byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace brenn::common::msgpack {

// Where written bytes go: a growable vector (never fails) or a caller's fixed buffer (fails once full;
// the bytes written before the failure stay in the buffer).
class Sink {
 public:
  explicit Sink(std::vector<std::uint8_t>& growable) : growable_(&growable) {}
  explicit Sink(std::span<std::uint8_t> fixed) : fixed_(fixed) {}

  // Appends all bytes or, for a fixed buffer without room for all of them, as many as fit and false.
  bool write(const std::uint8_t* data, std::size_t size);
  bool write(std::span<const std::uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
  bool put(std::uint8_t byte) { return write(&byte, 1); }

  // Bytes written through this sink (for a growable one, bytes appended since it was made).
  std::size_t written() const { return written_; }

 private:
  std::vector<std::uint8_t>* growable_ = nullptr;
  std::span<std::uint8_t> fixed_;
  std::size_t written_ = 0;
};

// Each returns false when the sink refused bytes.
bool write_nil(Sink& sink);
bool write_bool(Sink& sink, bool value);
bool write_uint(Sink& sink, std::uint64_t value);  // smallest unsigned form
bool write_sint(Sink& sink, std::int64_t value);   // non-negative as unsigned, negative in signed forms
bool write_u32_fixed(Sink& sink, std::uint32_t value);  // always 0xCE and four bytes
bool write_f32(Sink& sink, float value);
bool write_f64(Sink& sink, double value);
bool write_str_header(Sink& sink, std::uint32_t length);
bool write_str(Sink& sink, std::string_view text);
bool write_bin_header(Sink& sink, std::uint32_t length);
bool write_bin(Sink& sink, std::span<const std::uint8_t> bytes);
bool write_array_header(Sink& sink, std::uint32_t count);
bool write_map_header(Sink& sink, std::uint32_t count);
bool write_ext(Sink& sink, std::int8_t type, std::span<const std::uint8_t> data);

// The number of bytes write_uint uses for a value.
std::size_t uint_size(std::uint64_t value);

// The project's UTF-8 check (base/utf8.hpp), under the names the MessagePack code has always used.
using base::check_utf8;
using base::is_utf8;
using base::utf8_lossy;
using base::Utf8Error;

}  // namespace brenn::common::msgpack
