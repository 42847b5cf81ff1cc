// Header blocks of HEADERS frames: QPACK (RFC 9204) restricted to the static table and literal field
// lines. Blocks are written without Huffman coding and without a dynamic table; received Huffman-coded
// strings are decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "brenn/common/buffer_chain.hpp"

namespace brenn::common::h3 {

enum class HeaderError {
  Malformed,
  UnexpectedEnd,
  NotSupported,
  RepeatedPseudoHeader,
  InvalidHeaderName,
  InvalidHeaderValue,
  TooLarge,  // the decoded field section exceeds kMaxFieldSectionSize
};
const char* display(HeaderError e);
const char* debug_name(HeaderError e);

// The largest field section we decode, counted as HTTP/3 counts it for SETTINGS_MAX_FIELD_SECTION_SIZE:
// each field line's name and value length plus 32. A block of one-byte indexed lines would otherwise grow
// into tens of bytes of strings per byte received.
inline constexpr std::uint64_t kMaxFieldSectionSize = 64 * 1024;
// The largest encoded block that can still decode within that size: a field line takes at most four
// bytes per byte it counts (Huffman codes are at most 30 bits per byte; each line counts 32 bytes beyond
// its strings), plus the two prefix bytes. A HEADERS frame announcing more is refused before it is read.
inline constexpr std::uint64_t kMaxHeaderBlockSize = 4 * kMaxFieldSectionSize + 2;

struct PseudoHeaders {
  std::optional<std::string> method, scheme, authority, path, protocol, status;
  friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};

// Regular header fields: names keep the order of first insertion, each name all its values in order.
class HeaderFields {
 public:
  static constexpr std::size_t kMaxNames = 32768;

  // Appends a value; returns false when a new name would exceed kMaxNames.
  bool append(std::string name, std::string value);
  const std::vector<std::string>* get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  friend bool operator==(const HeaderFields& a, const HeaderFields& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct HeaderBlock {
  PseudoHeaders pseudo;
  HeaderFields fields;
  friend bool operator==(const HeaderBlock&, const HeaderBlock&) = default;
};

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
extern const StaticEntry kStaticTable[99];

struct StaticMatch {
  enum Kind { None, Exact, Name } kind = None;
  std::size_t index = 0;
};
StaticMatch static_lookup(std::string_view name, std::string_view value);

bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

void encode_header_block(const HeaderBlock& block, ByteBuffer& buffer);
base::Result<HeaderBlock, HeaderError> decode_header_block(Reader& reader);
base::Result<std::pair<std::string, std::string>, HeaderError> decode_field_line(Reader& reader);
base::Result<std::string, HeaderError> decode_string_literal(Reader& reader, std::uint8_t first, int n);

}  // namespace brenn::common::h3
