/*
 * Parses and judges the WebTransport CONNECT request that opens an HTTP/3 stream, and picks the
 * answer. parse_connect_query checks the request path's bytes and takes the first version,
 * api-version and uid from its form-encoded query, reading the version with parse_semver.
 * check_connect_request turns the headers and the query into Refused with status 400 or 501, or
 * Accepted with an API version. decide_incoming_bidi_stream applies that check to a new stream's
 * first frame, and reply_frame encodes the status answer as a headers frame.
 */
#include "brenn/common/h3/connect.hpp"

#include <algorithm>
#include <charconv>

#include "base/log.hpp"

namespace brenn::common::h3 {
namespace {

constexpr std::string_view kTarget = "brenn_common::h3::request";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" is allowed but "01" and "" are not; a sign, any other non-digit or a value past 64 bits
  // leaves p short of the end or sets ec, so those fail too.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated non-empty identifiers; for pre-release, numeric identifiers have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // "a..b", ".a" and "a." each yield an empty part and fail, as does any character outside ASCII
    // letters, digits and hyphen.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) return false;
    // Example: "rc.01" fails as a pre-release but passes as build metadata.
    if (pre_release && std::all_of(part.begin(), part.end(), is_digit) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: "+" is a space, valid %XX escapes are decoded, anything
// else is kept as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes an HTTP request path (before "?") and query (after it) may hold.
bool path_byte(unsigned char c) {
  // This refuses space, tab, '#', '<', '>', '?' and '`'.
  return c == '!' || c == '"' || (c >= '$' && c <= ';') || c == '=' || (c >= '@' && c <= '_') ||
         (c >= 'a' && c <= 'z') || c == '{' || c == '|' || c == '}' || c == '~';
}
// Compared with path_byte, a query also allows '>', '?' and '`'; space, tab, '#' and '<' are still
// refused.
bool query_byte(unsigned char c) { return c == '!' || c == '"' || (c >= '$' && c <= ';') || (c >= '=' && c <= '~'); }

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is split off first, so a hyphen inside it is not taken as a pre-release; the
  // first remaining hyphen starts the pre-release. Example: "1.2.3-rc-1+b.5" gives build "b.5",
  // pre "rc-1" and core "1.2.3".
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<ConnectQuery> parse_connect_query(std::string_view path) {
  for (unsigned char c : path) {
    // One byte outside tab and printable ASCII refuses the whole path.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  // A fragment is not part of a request target.
  path = path.substr(0, path.find('#'));
  std::size_t q = path.find('?');
  std::string_view path_part = path.substr(0, q);
  // Without '?', or with nothing after it, the query is empty and the loop below never runs.
  std::string_view query = q == std::string_view::npos ? std::string_view{} : path.substr(q + 1);
  if (!std::all_of(path_part.begin(), path_part.end(), [](char c) { return path_byte(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  if (!std::all_of(query.begin(), query.end(), [](char c) { return query_byte(static_cast<unsigned char>(c)); }))
    return std::nullopt;

  ConnectQuery out;
  bool api_seen = false;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty pairs, as from "a&&b", are skipped.
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string key = form_decode(pair.substr(0, eq));
      // A pair without '=', such as "uid", gives an empty value.
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      // Only the first occurrence of each key counts, so a later valid version does not replace an
      // earlier malformed one.
      if (key == "version" && out.version_state == ConnectQuery::Version::Absent) {
        auto v = parse_semver(value);
        out.version_state = v ? ConnectQuery::Version::Valid : ConnectQuery::Version::Malformed;
        if (v) out.version = *v;
      } else if (key == "api-version" && !api_seen) {
        api_seen = true;
        // Values are compared after decoding and case-sensitively; "V1" is Unsupported.
        out.api = value == "v1" ? ConnectQuery::Api::V1 : value == "v2" ? ConnectQuery::Api::V2 : ConnectQuery::Api::Unsupported;
      } else if (key == "uid" && !out.uid) {
        out.uid = value;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

ConnectCheck check_connect_request(const HeaderBlock& request, std::span<const ApiVersion> supported) {
  ConnectCheck check;
  const auto& p = request.pseudo;
  // A request that is not a WebTransport CONNECT with a path is returned as first constructed,
  // before draft or kind are set.
  if (p.method != "CONNECT" || p.scheme != "https" || p.protocol != "webtransport" || !p.path) return check;
  const auto* draft = request.fields.get("sec-webtransport-http3-draft02");
  // Draft support needs the field's first value to be exactly "1".
  check.draft = draft && !draft->empty() && (*draft)[0] == "1";
  // From here on, every early return is a refusal carrying a status.
  check.kind = ConnectCheck::Refused;
  auto query = parse_connect_query(*p.path);
  // A missing version is allowed; only an unparsable path or a malformed version gives 400.
  if (!query || query->version_state == ConnectQuery::Version::Malformed) {
    check.status = "400";
    return check;
  }
  check.version = query->version;
  check.uid = query->uid;
  switch (query->api) {
    case ConnectQuery::Api::Unsupported: check.status = "501"; return check;
    case ConnectQuery::Api::V1: check.api = ApiVersion::V1; break;
    case ConnectQuery::Api::V2: check.api = ApiVersion::V2; break;
    // Without api-version, the client's major version picks one: major 0 gives V1, any other gives
    // V2.
    case ConnectQuery::Api::Absent: check.api = check.version.major != 0 ? ApiVersion::V2 : ApiVersion::V1; break;
  }
  // A chosen API that is not in supported is refused with 501, like an unknown api-version.
  if (std::find(supported.begin(), supported.end(), check.api) == supported.end()) {
    check.status = "501";
    return check;
  }
  check.kind = ConnectCheck::Accepted;
  return check;
}

BidiStreamDecision decide_incoming_bidi_stream(const std::optional<FrameResult>& first, std::uint64_t session_id,
                                               std::span<const ApiVersion> supported) {
  // A missing first frame or a frame read error stops sending with the request-incomplete code.
  if (!first || !first->ok()) {
    base::log(kTarget, base::Level::Error, "failed reading a full frame in h3 request stream");
    return {BidiStreamDecision::StopSending, kH3RequestIncomplete, {}};
  }
  const H3Frame& frame = first->value();
  if (const auto* wt = std::get_if<FrameWebTransportBidiStream>(&frame)) {
    // A wrong session id is only logged; either way the stream is reset as rejected.
    if (wt->session_id.value() != session_id) {
      base::log(kTarget, base::Level::Warn, "webtransport request for invalid session id");
    }
    return {BidiStreamDecision::ResetSending, kH3RequestRejected, {}};
  }
  if (const auto* headers = std::get_if<FrameHeaders>(&frame)) {
    ConnectCheck check = check_connect_request(headers->block, supported);
    // A client always has its session already, so even an acceptable request is misdirected here.
    std::string status = check.kind == ConnectCheck::Refused ? check.status : "421";
    return {BidiStreamDecision::ReplyAndStop, kH3NoError, status};
  }
  // Any other first frame type is treated as an incomplete request.
  base::log(kTarget, base::Level::Error, "did not receive an initial headers frame on new request");
  return {BidiStreamDecision::StopSending, kH3RequestIncomplete, {}};
}

ByteBuffer reply_frame(std::string_view status, bool draft) {
  HeaderBlock block;
  block.pseudo.status = std::string(status);
  // The draft field is added only to a 200 reply for a client that asked for draft support.
  if (status == "200" && draft) block.fields.append("sec-webtransport-http3-draft", "draft02");
  ByteBuffer buffer;
  // A block of one short status (and one short field) always fits a frame.
  if (!encode_frame(H3Frame{FrameHeaders{std::move(block)}}, buffer)) base::panic("reply frame does not encode");
  return buffer;
}

}  // namespace brenn::common::h3
