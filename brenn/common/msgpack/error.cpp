/*
 * Gives the fixed English texts for the low-level I/O causes and the read-failure kinds;
 * ReadError::display shows only the kind's text, never its cause.
 */
#include "brenn/common/msgpack/error.hpp"

namespace brenn::common::msgpack {

std::string_view display(IoError error) {
  switch (error) {
    // None maps to an empty text. Values outside the enumerators fall back to "I/O error".
    case IoError::None: return "";
    case IoError::UnexpectedEof: return "failed to fill whole buffer";
    case IoError::InvalidData: return "invalid MessagePack marker 0xc1";
    case IoError::InvalidInput: return "invalid seek to a negative or overflowing position";
    case IoError::WriteZero: return "failed to write whole buffer";
  }
  return "I/O error";
}

std::string_view display(ReadErrorKind kind) {
  switch (kind) {
    case ReadErrorKind::MarkerRead: return "failed to read MessagePack marker";
    case ReadErrorKind::DataRead: return "failed to read MessagePack data";
    case ReadErrorKind::TypeMismatch: return "the type decoded isn't match with the expected one";
    case ReadErrorKind::OutOfRange: return "out of range integral type conversion attempted";
  }
  // Reached only by a value outside the four kinds.
  return "MessagePack read error";
}

}  // namespace brenn::common::msgpack
