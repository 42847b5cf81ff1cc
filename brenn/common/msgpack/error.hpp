// The low-level failure kinds of MessagePack reading and writing shared by the datagram codec, the value
// measuring and the stream framing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenn::common::msgpack {

// The I/O error underneath a failed read or write.
enum class IoError : std::uint8_t {
  None,           // no I/O error underneath
  UnexpectedEof,  // the input ended early
  InvalidData,    // the reserved marker 0xC1
  InvalidInput,   // a position or count that would overflow
  WriteZero,      // a fixed output buffer is full
};
std::string_view display(IoError error);

// Kinds of a MessagePack read failure.
enum class ReadErrorKind : std::uint8_t { MarkerRead, DataRead, TypeMismatch, OutOfRange };
std::string_view display(ReadErrorKind kind);

// One read failure: its kind and, for marker and data reads, the I/O error that caused it.
struct ReadError {
  ReadErrorKind kind;
  IoError cause = IoError::None;

  static ReadError marker_eof() { return {ReadErrorKind::MarkerRead, IoError::UnexpectedEof}; }
  static ReadError data_eof() { return {ReadErrorKind::DataRead, IoError::UnexpectedEof}; }
  static ReadError type_mismatch() { return {ReadErrorKind::TypeMismatch, IoError::None}; }
  static ReadError out_of_range() { return {ReadErrorKind::OutOfRange, IoError::None}; }

  std::string_view display() const { return msgpack::display(kind); }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

}  // namespace brenn::common::msgpack
