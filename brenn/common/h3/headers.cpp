/*
 * Encodes and decodes HTTP/3 header blocks in QPACK form, using only the 99-entry static table and
 * literal field lines and never a dynamic table. Encoding writes a two-byte zero prefix, then each
 * set pseudo-header in a fixed order, then every regular value. Each line is written as an exact
 * static index, a static name reference with a literal value, or a literal name and value.
 * Decoding checks the prefix, then pulls lines through decode_field_line and decode_string_literal
 * while keeping a running field-section size. It validates names and values, puts pseudo-headers
 * into their slots and appends the rest to HeaderFields.
 */
#include "brenn/common/h3/headers.hpp"

#include "brenn/common/h3/huffman.hpp"

namespace brenn::common::h3 {

// Gives the human-readable text for each error. The final return covers only values that the
// switch does not name.
const char* display(HeaderError e) {
  switch (e) {
    case HeaderError::Malformed: return "malformed";
    case HeaderError::UnexpectedEnd: return "unexpected end";
    case HeaderError::NotSupported: return "not supported";
    case HeaderError::RepeatedPseudoHeader: return "repeated pseudo-header";
    case HeaderError::InvalidHeaderName: return "invalid HTTP header name";
    case HeaderError::InvalidHeaderValue: return "failed to parse header value";
    case HeaderError::TooLarge: return "field section too large";
  }
  return "malformed";
}

// Gives the enumerator names as spelled in the enum, for debug output, with the same fallback as
// display.
const char* debug_name(HeaderError e) {
  switch (e) {
    case HeaderError::Malformed: return "Malformed";
    case HeaderError::UnexpectedEnd: return "UnexpectedEnd";
    case HeaderError::NotSupported: return "NotSupported";
    case HeaderError::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
    case HeaderError::InvalidHeaderName: return "InvalidHeaderName";
    case HeaderError::InvalidHeaderValue: return "InvalidHeaderValue";
    case HeaderError::TooLarge: return "TooLarge";
  }
  return "Malformed";
}

// QPACK static table (RFC 9204, Appendix A).
const StaticEntry kStaticTable[99] = {
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
};

// A repeated name only adds its value to the existing entry and does not count toward kMaxNames,
// so only distinct names are bounded. A new name takes the next slot in entries_, which keeps
// names in the order they were first inserted.
bool HeaderFields::append(std::string name, std::string value) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].second.push_back(std::move(value));
    return true;
  }
  if (entries_.size() >= kMaxNames) return false;
  // The index must be recorded before emplace_back grows entries_.size(). The name is copied into
  // the map here and moved into the vector only afterwards.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
  return true;
}

// Returns nullptr for a name that was never appended. The pointer aims into entries_, so appending
// a new name can reallocate the vector and invalidate it.
const std::vector<std::string>* HeaderFields::get(std::string_view name) const {
  // index_ is keyed by std::string with the default hash, so the view has to become a string
  // before the lookup.
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Scans the table in order. The first entry that matches both name and value is returned at once;
// otherwise the first entry with a matching name is kept. Example: ":status" with "501" matches no
// value, so the result is Name at index 24, the first :status entry.
StaticMatch static_lookup(std::string_view name, std::string_view value) {
  StaticMatch name_match;
  for (std::size_t i = 0; i < 99; ++i) {
    if (kStaticTable[i].name != name) continue;
    if (kStaticTable[i].value == value) return {StaticMatch::Exact, i};
    if (name_match.kind == StaticMatch::None) name_match = {StaticMatch::Name, i};
  }
  return name_match;
}

bool valid_header_name(std::string_view name) {
  // An empty name fails, and so does one longer than 65535 bytes.
  if (name.empty() || name.size() > 65535) return false;
  for (unsigned char c : name) {
    // Only lowercase letters and digits pass here. Uppercase names and the ':' of a pseudo-header
    // are rejected.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    switch (c) {
      case '!': case '"': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        ok = true;
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// Rejects control bytes other than tab, and also DEL. Bytes 0x80 and above pass, so a value
// holding 0xE9 is kept. An empty value is valid.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

namespace {

// Writes a string literal: the length goes in an n-bit prefix under the given flag bits, then the
// raw bytes follow. Bit n, the Huffman flag, is left clear, so strings always go out uncoded.
void write_string(ByteBuffer& buffer, std::uint8_t flags, int n, std::string_view s) {
  write_prefixed_int(buffer, flags, n, s.size());
  buffer.insert(buffer.end(), s.begin(), s.end());
}

void write_field_line(ByteBuffer& buffer, std::string_view name, std::string_view value) {
  // Exact writes 0xC0 plus a 6-bit index; ":status 200" at 25 gives 0xD9. Name writes 0x50, a
  // static name reference with N clear, then a 4-bit index and a value with a 7-bit length. None
  // writes 0x20, a literal name with a 3-bit length.
  StaticMatch m = static_lookup(name, value);
  switch (m.kind) {
    case StaticMatch::Exact:
      write_prefixed_int(buffer, 0xC0, 6, m.index);
      return;
    case StaticMatch::Name:
      write_prefixed_int(buffer, 0x50, 4, m.index);
      write_string(buffer, 0x00, 7, value);
      return;
    case StaticMatch::None:
      write_string(buffer, 0x20, 3, name);
      write_string(buffer, 0x00, 7, value);
      return;
  }
}

// Running out of input stays UnexpectedEnd; every other integer failure becomes Malformed.
HeaderError int_error(IntDecodeError e) {
  return e == IntDecodeError::UnexpectedEnd ? HeaderError::UnexpectedEnd : HeaderError::Malformed;
}

}  // namespace

void encode_header_block(const HeaderBlock& block, ByteBuffer& buffer) {
  // The two zero bytes are the Required Insert Count and the Delta Base, so the block refers to no
  // dynamic table.
  buffer.push_back(0x00);
  buffer.push_back(0x00);
  // Pseudo-headers are written before all regular fields, in this array's order. Unset ones are
  // skipped.
  const std::pair<const char*, const std::optional<std::string>*> pseudo[] = {
      {":method", &block.pseudo.method},     {":scheme", &block.pseudo.scheme},
      {":authority", &block.pseudo.authority}, {":path", &block.pseudo.path},
      {":protocol", &block.pseudo.protocol}, {":status", &block.pseudo.status},
  };
  for (const auto& [name, value] : pseudo) {
    if (*value) write_field_line(buffer, name, **value);
  }
  // Each name's values are written one line per value, in insertion order, so repeated fields come
  // back in the same order.
  for (const auto& [name, values] : block.fields.entries()) {
    for (const auto& v : values) write_field_line(buffer, name, v);
  }
}

// first is the byte already read: it holds the Huffman flag at bit n and the low n bits of the
// length. Example: 0x86 with n=7 has the flag set and a length of 6.
base::Result<std::string, HeaderError> decode_string_literal(Reader& reader, std::uint8_t first, int n) {
  const bool huffman = (first >> n) & 1;
  auto length = decode_prefixed_int(reader, first, n);
  if (!length) return base::Err{int_error(length.error())};
  // The length is checked against the remaining input before anything is allocated, so an
  // announced length larger than the input fails without allocating.
  if (reader.remaining() < *length) return base::Err{HeaderError::UnexpectedEnd};
  std::string raw(static_cast<std::size_t>(*length), '\0');
  reader.read_exact(reinterpret_cast<std::uint8_t*>(raw.data()), *length);
  if (!huffman) return raw;
  auto decoded = huffman_decode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  // Any Huffman failure, such as bad padding, is reported as Malformed.
  if (!decoded) return base::Err{HeaderError::Malformed};
  return std::move(*decoded);
}

// The caller must leave at least one byte to read. The top bits of the first byte choose the form:
// 11 static index, 10 dynamic index, 01 name reference, 001 literal name. 0001 and 0000 are
// post-base forms.
base::Result<std::pair<std::string, std::string>, HeaderError> decode_field_line(Reader& reader) {
  const std::uint8_t first = reader.read_u8();
  // A value literal always starts on a fresh byte with a 7-bit length prefix, so that byte has to
  // exist.
  auto read_value = [&]() -> base::Result<std::string, HeaderError> {
    if (reader.remaining() == 0) return base::Err{HeaderError::UnexpectedEnd};
    std::uint8_t b = reader.read_u8();
    return decode_string_literal(reader, b, 7);
  };
  if ((first & 0xC0) == 0xC0) {  // indexed, static table
    auto index = decode_prefixed_int(reader, first, 6);
    if (!index) return base::Err{int_error(index.error())};
    // The static table holds indices 0 to 98. Example: 0xFF 0x23 fills the 6-bit prefix with 63
    // and adds 35, giving 98; 0x24 would give 99 and fail.
    if (*index > 98) return base::Err{HeaderError::Malformed};
    const auto& e = kStaticTable[*index];
    return std::pair{std::string(e.name), std::string(e.value)};
  }
  if ((first & 0xC0) == 0x80) {  // indexed, dynamic table
    auto index = decode_prefixed_int(reader, first, 6);
    // The index is decoded before the refusal, so a truncated index reports its own error instead.
    if (!index) return base::Err{int_error(index.error())};
    return base::Err{HeaderError::NotSupported};
  }
  if ((first & 0xC0) == 0x40) {  // literal with name reference
    // 0x10 is the T bit: when it is clear, the name refers to the dynamic table.
    if ((first & 0x10) == 0) return base::Err{HeaderError::NotSupported};
    auto index = decode_prefixed_int(reader, first, 4);
    if (!index) return base::Err{int_error(index.error())};
    if (*index > 98) return base::Err{HeaderError::Malformed};
    JORV_TRY(std::string value, read_value());
    return std::pair{std::string(kStaticTable[*index].name), std::move(value)};
  }
  if ((first & 0xE0) == 0x20) {  // literal with literal name
    // For a literal name, the Huffman flag is bit 3 and the length uses the three bits below it.
    JORV_TRY(std::string name, decode_string_literal(reader, first, 3));
    JORV_TRY(std::string value, read_value());
    return std::pair{std::move(name), std::move(value)};
  }
  return base::Err{HeaderError::NotSupported};  // post-base forms
}

base::Result<HeaderBlock, HeaderError> decode_header_block(Reader& reader) {
  // The first prefix byte must be zero, meaning no dynamic-table reference. Lines are then read
  // until the reader is empty, so the reader must hold exactly one block.
  if (reader.remaining() < 2) return base::Err{HeaderError::UnexpectedEnd};
  if (reader.read_u8() != 0) return base::Err{HeaderError::NotSupported};
  reader.read_u8();  // delta base: meaningless without a dynamic table
  HeaderBlock block;
  std::uint64_t section_size = 0;
  while (reader.remaining() > 0) {
    JORV_TRY(auto line, decode_field_line(reader));
    auto& [name, value] = line;
    // Each line counts its name and value length plus 32, before any validation, so pseudo-headers
    // count as well. Example: "cookie" with an empty value counts 38.
    section_size += name.size() + value.size() + 32;
    if (section_size > kMaxFieldSectionSize) return base::Err{HeaderError::TooLarge};
    if (!valid_header_value(value)) return base::Err{HeaderError::InvalidHeaderValue};
    // Any name starting with ':' is a pseudo-header. An unknown one is Malformed, and a second
    // occurrence of a known one is RepeatedPseudoHeader.
    if (!name.empty() && name[0] == ':') {
      std::optional<std::string>* slot = nullptr;
      if (name == ":method") slot = &block.pseudo.method;
      else if (name == ":scheme") slot = &block.pseudo.scheme;
      else if (name == ":authority") slot = &block.pseudo.authority;
      else if (name == ":path") slot = &block.pseudo.path;
      else if (name == ":protocol") slot = &block.pseudo.protocol;
      else if (name == ":status") slot = &block.pseudo.status;
      else return base::Err{HeaderError::Malformed};
      if (*slot) return base::Err{HeaderError::RepeatedPseudoHeader};
      *slot = std::move(value);
      // Pseudo-headers skip the name check, which would reject their leading ':'.
      continue;
    }
    if (!valid_header_name(name)) return base::Err{HeaderError::InvalidHeaderName};
    // append fails only when a new name would go past kMaxNames.
    if (!block.fields.append(std::move(name), std::move(value))) return base::Err{HeaderError::Malformed};
  }
  return block;
}

}  // namespace brenn::common::h3
