/*
 * Decodes, sizes and encodes SETTINGS payloads through one table, kFields, which pairs each
 * identifier with a Settings field by member pointer, so a new row there carries a setting both
 * ways. Fields equal to 0 are never sized or written. control_stream_preamble builds the control
 * stream's opening bytes from client_settings().
 */
#include "brenn/common/h3/settings.hpp"

#include <cstdio>

#include "base/varint.hpp"
#include "brenn/common/h3/frame.hpp"

namespace brenn::common::h3 {
namespace {

struct Field {
  std::uint64_t id;
  std::uint64_t Settings::*member;
};
// The row order is the order in which encode_settings writes the pairs.
constexpr Field kFields[] = {
    {0x01, &Settings::qpack_max_table_capacity},   {0x06, &Settings::max_field_section_size},
    {0x07, &Settings::qpack_blocked_streams},      {0x08, &Settings::enable_connect_protocol},
    {0x33, &Settings::h3_datagram},                {0xFFD277, &Settings::h3_datagram_draft4},
    {0x2B603742, &Settings::enable_webtransport_draft4}, {0xC671706A, &Settings::webtransport_max_sessions},
};

}  // namespace

Settings client_settings() {
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

std::string SettingsError::display() const {
  if (kind == Invalid) return "invalid format";
  char buf[40];
  // The longest text, "0x" with sixteen hex digits and " was repeated", is 31 characters plus the
  // terminator, within the 40 bytes; identifier 0x33 gives "0x33 was repeated".
  std::snprintf(buf, sizeof buf, "0x%llx was repeated", static_cast<unsigned long long>(identifier));
  return buf;
}

base::Result<Settings, SettingsError> decode_settings(Reader& reader) {
  Settings s;
  // seen[i] is indexed like kFields; identifiers outside the table match no row and are skipped,
  // so their repeats are not reported.
  bool seen[std::size(kFields)] = {};
  while (reader.remaining() > 0) {
    auto id = decode_varint(reader);
    // A pair cut short after its identifier or inside its value makes the whole payload Invalid.
    if (!id) return base::Err{SettingsError{}};
    auto value = decode_varint(reader);
    if (!value) return base::Err{SettingsError{}};
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (kFields[i].id != *id) continue;
      // For example the payload bytes 08 01 08 01 fail with Repeated and identifier 0x08.
      if (seen[i]) return base::Err{SettingsError{SettingsError::Repeated, *id}};
      seen[i] = true;
      s.*kFields[i].member = *value;
    }
  }
  return s;
}

std::uint64_t encoded_size(const Settings& settings) {
  std::uint64_t size = 0;
  for (const auto& f : kFields) {
    // Keeps the same zero test as encode_settings, so this size matches the bytes that are
    // written.
    if (settings.*f.member != 0) size += base::varint::size_of(f.id) + base::varint::size_of(settings.*f.member);
  }
  return size;
}

void encode_settings(const Settings& settings, ByteBuffer& buffer) {
  for (const auto& f : kFields) {
    std::uint64_t v = settings.*f.member;
    if (v == 0) continue;
    write_varint(buffer, VarInt::from(f.id).value());
    // Values come from decoded varints or small constants; anything larger is a programming error.
    write_varint(buffer, VarInt::from(v).value());
  }
}

ByteBuffer control_stream_preamble() {
  ByteBuffer buffer;
  write_varint(buffer, VarInt::from_const(0x00));
  auto r = encode_frame(H3Frame{FrameSettings{client_settings()}}, buffer);
  if (!r) base::panic("client settings do not encode");
  return buffer;
}

}  // namespace brenn::common::h3
