// Handling of bidirectional streams that the server opens, and the CONNECT checks of a WebTransport
// request. A client serves no sessions, so every such stream is turned away; the decisions are pure
// functions so the session task only carries them out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brenn/common/h3/frame.hpp"

namespace brenn::common::h3 {

enum class ApiVersion { V1, V2 };

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// major.minor.patch with optional "-pre-release" and "+build" parts; numbers without leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct ConnectQuery {
  enum class Version { Absent, Valid, Malformed } version_state = Version::Absent;
  SemVer version;
  std::optional<std::string> uid;
  enum class Api { Absent, V1, V2, Unsupported } api = Api::Absent;
};
// Nothing when the path holds bytes outside visible ASCII and tab or is no HTTP path with query.
std::optional<ConnectQuery> parse_connect_query(std::string_view path);

struct ConnectCheck {
  enum Kind { NotWebTransport, Refused, Accepted } kind = NotWebTransport;
  std::string status;  // Refused: "400" or "501"
  std::optional<std::string> uid;
  SemVer version;
  ApiVersion api = ApiVersion::V1;
  bool draft = false;
};
ConnectCheck check_connect_request(const HeaderBlock& request, std::span<const ApiVersion> supported);

// What to do with a bidirectional stream the peer opened, given its first frame (or the end of the
// stream before any frame, as nothing).
struct BidiStreamDecision {
  enum Action {
    StopSending,     // ask the peer to stop sending with `code`; finish our side
    ResetSending,    // reset our sending side with `code`
    ReplyAndStop,    // send a HEADERS reply with `status`, then stop sending with `code` (0x100)
  } action = StopSending;
  std::uint64_t code = 0;
  std::string status;
};
BidiStreamDecision decide_incoming_bidi_stream(const std::optional<FrameResult>& first, std::uint64_t session_id,
                                               std::span<const ApiVersion> supported);

// The HEADERS frame of a reply: ":status" and, for "200" with the draft field, the draft header.
ByteBuffer reply_frame(std::string_view status, bool draft);

}  // namespace brenn::common::h3
