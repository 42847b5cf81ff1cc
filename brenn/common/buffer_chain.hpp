// A queue of received byte chunks read in place, and the two integer codecs of HTTP/3 framing:
// QUIC variable-length integers and N-bit prefixed integers of header blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "base/varint.hpp"
#include "brenn/common/bytes.hpp"

namespace brenn::common {

using ByteBuffer = std::vector<std::uint8_t>;

// A QUIC variable-length integer: a value below 2^62, made only through a checked conversion.
struct VarIntBoundsExceeded {
  friend bool operator==(VarIntBoundsExceeded, VarIntBoundsExceeded) { return true; }
};
const char* display(VarIntBoundsExceeded);  // "value too large for varint encoding"

class VarInt {
 public:
  static constexpr std::uint64_t kMax = base::varint::kMax;
  static base::Result<VarInt, VarIntBoundsExceeded> from(std::uint64_t value) {
    if (value > kMax) return base::Err{VarIntBoundsExceeded{}};
    return VarInt(value);
  }
  // For constants known to fit.
  static constexpr VarInt from_const(std::uint32_t value) { return VarInt(value); }
  constexpr std::uint64_t value() const { return value_; }
  friend bool operator==(VarInt, VarInt) = default;

 private:
  constexpr explicit VarInt(std::uint64_t v) : value_(v) {}
  std::uint64_t value_;
};

// Reading interface shared by the chain cursor and the limited cursor.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::uint64_t remaining() const = 0;
  // Unread bytes of the current chunk (cut to the limit for a limited cursor).
  virtual std::span<const std::uint8_t> current_slice() const = 0;
  virtual void skip(std::uint64_t n) = 0;

  // These require remaining() >= n; reading past the end is a broken invariant.
  std::uint8_t read_u8();
  void read_exact(std::uint8_t* destination, std::uint64_t n);
  Bytes read_owned(std::uint64_t n);
};

class BufferChain {
 public:
  void append(Bytes chunk) {
    if (chunk.empty()) return;  // never keep empty chunks: a cursor would stall on them
    total_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  void consume(std::uint64_t n);
  std::uint64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }
  const std::deque<Bytes>& chunks() const { return chunks_; }

 private:
  std::deque<Bytes> chunks_;
  std::uint64_t total_ = 0;
};

class ChainCursor final : public Reader {
 public:
  explicit ChainCursor(const BufferChain& chain) : chain_(&chain) {}
  std::uint64_t remaining() const override { return chain_->total() - position_; }
  std::span<const std::uint8_t> current_slice() const override;
  void skip(std::uint64_t n) override;
  std::uint64_t position() const { return position_; }

 private:
  const BufferChain* chain_;
  std::size_t chunk_index_ = 0;
  std::size_t offset_ = 0;
  std::uint64_t position_ = 0;
};

class LimitedCursor final : public Reader {
 public:
  LimitedCursor(Reader& inner, std::uint64_t limit) : inner_(&inner), limit_(limit) {}
  std::uint64_t remaining() const override;
  std::span<const std::uint8_t> current_slice() const override;
  void skip(std::uint64_t n) override;

 private:
  Reader* inner_;
  std::uint64_t limit_;
};

inline LimitedCursor limit(Reader& reader, std::uint64_t n) { return LimitedCursor(reader, n); }

// A span of bytes viewed as a reader (one chunk); handy for decoding a block held in memory.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint64_t remaining() const override { return data_.size() - pos_; }
  std::span<const std::uint8_t> current_slice() const override { return data_.subspan(pos_); }
  void skip(std::uint64_t n) override;
  std::uint64_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

enum class IntDecodeError { UnexpectedEnd, Malformed };

// QUIC variable-length integer (RFC 9000 section 16). Over-long encodings are accepted.
base::Result<std::uint64_t, IntDecodeError> decode_varint(Reader& reader);
// Writes the shortest encoding (base::varint::size_of).
void write_varint(ByteBuffer& buffer, VarInt value);

// N-bit prefixed integer (RFC 7541 section 5.1); `first` has already been read from the reader.
base::Result<std::uint64_t, IntDecodeError> decode_prefixed_int(Reader& reader, std::uint8_t first, int n);
void write_prefixed_int(ByteBuffer& buffer, std::uint8_t flags, int n, std::uint64_t value);

}  // namespace brenn::common
