/*
 * Table-driven checks of PoolError's two renderings and of the headers written at the start of
 * WebTransport streams. Each error case gives the exact display text and the variant name that its
 * debug text must start with.
 */
#include "brenn/client_lib/connection_pool/open_room.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace brenn::client {
namespace {

using common::quic::BiStreamError;
using common::quic::ConnectError;

TEST(PoolError, DisplayTexts) {
  struct Case {
    PoolError error;
    const char* text;
    const char* debug_prefix;
  };
  const std::vector<Case> cases = {
      {PoolError::OpenRoomRejected{"room is full"}, "open room was rejected: room is full", "OpenRoomRejected"},
      {PoolError::Closed{}, "connection pool is closed", "Closed"},
      {PoolError::Connect{ConnectError{ConnectError::WrongSessionId{7}}}, "webtransport session id was not 0 but 7",
       "Connect"},
      {PoolError::OpenBiDi{BiStreamError{BiStreamError::Timeout{}}}, "deadline has elapsed", "OpenBiDi"},
      {PoolError::InvalidServerHello{"unexpected end of file"}, "unexpected end of file", "InvalidServerHello"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // rfind with start position 0 only matches at the front, so this is a prefix test. The full
    // debug text is printed when it fails.
    EXPECT_EQ(c.error.debug().rfind(c.debug_prefix, 0), 0u) << c.error.debug();
  }
}

TEST(StreamHeaders, WebTransportStreamHeaders) {
  EXPECT_EQ(bidi_stream_header(0), (common::ByteBuffer{0x40, 0x41, 0x00}));
  EXPECT_EQ(bidi_stream_header(5), (common::ByteBuffer{0x40, 0x41, 0x05}));
  EXPECT_EQ(uni_stream_header(0), (common::ByteBuffer{0x40, 0x54, 0x00}));
  // A larger id makes the header one byte longer, which checks that the id is not always written
  // as a single byte.
  EXPECT_EQ(uni_stream_header(64), (common::ByteBuffer{0x40, 0x54, 0x40, 0x40}));
}

}  // namespace
}  // namespace brenn::client
