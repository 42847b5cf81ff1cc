/*
 * Tests the CONNECT checks and the handling of incoming bidirectional streams by feeding built
 * header blocks and frames to the pure decision functions and comparing their results. The tests
 * also capture log output to check which warnings and errors each decision emits. Most calls pass
 * an empty list of supported API versions. A client decision therefore never accepts, and only the
 * reply status changes from case to case.
 */
#include "brenn/common/h3/connect.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

using namespace brenn::common;
using namespace brenn::common::h3;

namespace {

// Builds an extended CONNECT-style header block with the "webtransport" protocol pseudo-header
// set, so that only the method and path differ between cases.
HeaderBlock request(std::string method, std::string path) {
  HeaderBlock b;
  b.pseudo.method = std::move(method);
  b.pseudo.scheme = "https";
  b.pseudo.authority = ".";
  b.pseudo.path = std::move(path);
  b.pseudo.protocol = "webtransport";
  return b;
}

// Collects each log event as "LEVEL message" for the lifetime of this object, so a test can
// compare the exact sequence of log lines its calls produced.
struct Events {
  std::vector<std::string> seen;
  Events() {
    base::set_log_receiver([this](const base::LogEvent& e) {
      seen.emplace_back(std::string(base::level_name(e.level)) + " " + std::string(e.message));
    });
  }
  // Unsets the receiver on destruction, because the installed lambda captures this object and must
  // not outlive it.
  ~Events() { base::set_log_receiver({}); }
};

}  // namespace

// With no supported API versions, every HEADERS first frame is answered with a status and the
// no-error code. A GET gets 421. A syntax problem in the path or query (a control byte, a bad
// version, a space) gets 400. A well-formed CONNECT, an unknown api-version, or a repeated one
// gets 501.
TEST(ConnectChecks, RequestsOnAClient) {
  struct Case {
    HeaderBlock block;
    std::string status;
  } cases[] = {
      {request("GET", "/"), "421"},
      {request("CONNECT", "/?api-version=v2&version=2.1.0&uid=x"), "501"},
      {request("CONNECT", "/?api-version=v2\x01"), "400"},
      {request("CONNECT", "/?api-version=v3"), "501"},
      {request("CONNECT", "/?version=1.x"), "400"},
      {request("CONNECT", "/?api-version=v2&api-version=v9"), "501"},
      {request("CONNECT", "/a b"), "400"},
  };
  const std::optional<FrameResult> none;
  for (auto& c : cases) {
    std::optional<FrameResult> first = FrameResult(H3Frame{FrameHeaders{c.block}});
    auto d = decide_incoming_bidi_stream(first, 0, {});
    EXPECT_EQ(d.action, BidiStreamDecision::ReplyAndStop);
    EXPECT_EQ(d.status, c.status) << *c.block.pseudo.path;
    EXPECT_EQ(d.code, kH3NoError);
  }
}

TEST(ConnectChecks, AcceptsWhatAServerSupports) {
  const ApiVersion v2[] = {ApiVersion::V2};
  // The "%2B" percent-decodes to the '+' that starts the build part, while the '+' in the uid
  // decodes to a space.
  auto check = check_connect_request(request("CONNECT", "/?version=2.1.0-rc.1%2Bb&uid=a+b"), v2);
  EXPECT_EQ(check.kind, ConnectCheck::Accepted);
  EXPECT_EQ(check.api, ApiVersion::V2);  // no api-version and major 2
  EXPECT_EQ(check.uid, "a b");
  EXPECT_EQ(check.version.pre, "rc.1");
  EXPECT_EQ(check.version.build, "b");
  auto v1 = check_connect_request(request("CONNECT", "/"), v2);
  EXPECT_EQ(v1.kind, ConnectCheck::Refused);  // 0.0.0 means version 1
  EXPECT_EQ(v1.status, "501");
}

// Leading zeros are rejected both in numeric version parts and in numeric pre-release identifiers.
// An empty pre-release after '-' and a missing patch number also fail.
TEST(ConnectChecks, SemverForms) {
  EXPECT_TRUE(parse_semver("1.2.3"));
  EXPECT_TRUE(parse_semver("1.2.3-alpha.1+build.007"));
  EXPECT_FALSE(parse_semver("1.x"));
  EXPECT_FALSE(parse_semver("01.2.3"));
  EXPECT_FALSE(parse_semver("1.2.3-01"));
  EXPECT_FALSE(parse_semver("1.2"));
  EXPECT_FALSE(parse_semver("1.2.3-"));
}

// A stream naming the expected session is reset silently. One naming another session is reset the
// same way but logs a warning. A DATA first frame, or the stream ending before any frame, stops
// sending with the incomplete-request code and logs an error. The log order follows the call
// order.
TEST(IncomingBidi, StreamsAreTurnedAway) {
  Events events;
  auto own = decide_incoming_bidi_stream(FrameResult(H3Frame{FrameWebTransportBidiStream{VarInt::from_const(4)}}), 4, {});
  EXPECT_EQ(own.action, BidiStreamDecision::ResetSending);
  EXPECT_EQ(own.code, kH3RequestRejected);
  EXPECT_TRUE(events.seen.empty());
  auto other = decide_incoming_bidi_stream(FrameResult(H3Frame{FrameWebTransportBidiStream{VarInt::from_const(8)}}), 4, {});
  EXPECT_EQ(other.code, kH3RequestRejected);
  auto data = decide_incoming_bidi_stream(FrameResult(H3Frame{FrameData{}}), 4, {});
  EXPECT_EQ(data.action, BidiStreamDecision::StopSending);
  EXPECT_EQ(data.code, kH3RequestIncomplete);
  auto ended = decide_incoming_bidi_stream(std::nullopt, 4, {});
  EXPECT_EQ(ended.code, kH3RequestIncomplete);
  EXPECT_EQ(events.seen, (std::vector<std::string>{"WARN webtransport request for invalid session id",
                                                   "ERROR did not receive an initial headers frame on new request",
                                                   "ERROR failed reading a full frame in h3 request stream"}));
}

TEST(IncomingBidi, ReplyFrames) {
  // The reply without the draft header is compared byte for byte. The "200" reply with draft is
  // instead decoded back and checked field by field.
  EXPECT_EQ(reply_frame("421", false), (ByteBuffer{0x01, 0x04, 0x00, 0x00, 0xFF, 0x06}));
  auto ok = reply_frame("200", true);
  SpanReader r(ok);
  auto frame = decode_frame(r);
  const auto& block = std::get<FrameHeaders>(frame.value()).block;
  EXPECT_EQ(block.pseudo.status, "200");
  EXPECT_EQ(block.fields.get("sec-webtransport-http3-draft")->front(), "draft02");
}
