// The SETTINGS record, its payload codec and the bytes of our control stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "brenn/common/buffer_chain.hpp"

namespace brenn::common::h3 {

// A value of 0 means "absent": it is not written, and a received 0 cannot be told from an absent one.
struct Settings {
  std::uint64_t qpack_max_table_capacity = 0;    // 0x01
  std::uint64_t max_field_section_size = 0;      // 0x06
  std::uint64_t qpack_blocked_streams = 0;       // 0x07
  std::uint64_t enable_connect_protocol = 0;     // 0x08
  std::uint64_t h3_datagram = 0;                 // 0x33
  std::uint64_t h3_datagram_draft4 = 0;          // 0xFFD277
  std::uint64_t enable_webtransport_draft4 = 0;  // 0x2B603742
  std::uint64_t webtransport_max_sessions = 0;   // 0xC671706A
  friend bool operator==(const Settings&, const Settings&) = default;
};

// What the client announces on its control stream.
Settings client_settings();

struct SettingsError {
  enum Kind { Invalid, Repeated } kind = Invalid;
  std::uint64_t identifier = 0;  // for Repeated
  std::string display() const;  // "invalid format" / "0x{} was repeated"
  friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

base::Result<Settings, SettingsError> decode_settings(Reader& reader);
std::uint64_t encoded_size(const Settings& settings);
void encode_settings(const Settings& settings, ByteBuffer& buffer);

// The opening bytes of our control stream: stream type 0x00 and the SETTINGS frame of client_settings().
ByteBuffer control_stream_preamble();

// Application error codes and reasons of control-stream failures.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10A;
inline constexpr std::uint64_t kH3RequestRejected = 0x10B;
inline constexpr std::uint64_t kH3RequestIncomplete = 0x10D;
inline constexpr const char* kControlStreamOpenFailed = "unable to create control stream";
inline constexpr const char* kControlStreamSendFailed = "unable to send settings over control";

}  // namespace brenn::common::h3
