// The cipher reads a datagram's header as the codec does: a header the codec refuses is neither sealed
// nor opened, and one it reads goes out unchanged in front of the sealed body and comes back the same.
#include <gtest/gtest.h>

#include <variant>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/crypto/crypto_test_support.hpp"

using namespace mirk::crypto;
using namespace mirk::crypto::test;
namespace dg = brenn::common::datagram;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeated(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

std::optional<CryptoError> error_of(const CryptoResult<Bytes>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// What the codec makes of the tag and header: readable when it yields the header (an unknown tag whose
// header does not read passes the codec, but without a header there is no telling where a body begins).
std::optional<dg::DatagramHeader> codec_header(const Bytes& datagram) {
  dg::Cursor c(datagram);
  auto preamble = dg::read_datagram_header(c);
  if (!preamble.ok()) return std::nullopt;
  if (const auto* v = std::get_if<dg::PreambleVoice>(&preamble.value())) return v->header;
  if (const auto* u = std::get_if<dg::PreambleUnknown>(&preamble.value())) return u->header;
  return std::nullopt;
}

// A sender that seals behind whatever header it is given, as a peer with laxer rules would: the header,
// the sealed body's opening (a map of one entry under key 6 holding [marker, counter, bin]), the record.
Bytes seal_behind(Encryptor& e, const Bytes& header, const Bytes& body) {
  Bytes out(header.size() + body.size() + kDatagramOverhead);
  framing::Writer w(out);
  EXPECT_TRUE(w.put(header) && w.put(0x81) && w.put(0x06) && w.put(0x93) && w.put_uint32(kDatagramMarker));
  EXPECT_TRUE(seal_record(e, w, body, PayloadKind::Datagram).ok());
  out.resize(w.size());
  return out;
}

const Bytes kVoiceMap = {0x83, 0x01, 0x05, 0x02, 0xCD, 0x07, 0x08, 0x04, 0xC4, 0x03, 0x00, 0x01, 0x02};
const Bytes kOpaque = {0xAA, 0xBB};

struct Case {
  const char* what;
  Bytes header;  // tag, peer id, positions
  Bytes body;
  bool readable;
};

// The headers in MessagePack as the msgpack package writes them (packb of the peer id and the positions).
const Case kCases[] = {
    {"voice, no positions", {0x01, 0x07, 0x90}, kVoiceMap, true},
    {"voice, one full position", {0x01, 0x07, 0x91, 0x94, 0x05, 0xD0, 0x9C, 0x06, 0x07}, kVoiceMap, true},
    {"voice, 12 positions", Bytes{0x01, 0x07, 0x9C} + repeated(0x90, 12), kVoiceMap, true},
    {"voice, peer id 2^32-1", {0x01, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0x90}, kVoiceMap, true},
    {"voice, channel 63, x = -2^31", {0x01, 0x07, 0x91, 0x92, 0x3F, 0xD2, 0x80, 0x00, 0x00, 0x00}, kVoiceMap, true},
    {"unknown tag, ordinary header", {0x09, 0x07, 0x91, 0x94, 0x01, 0x02, 0x03, 0x04}, kOpaque, true},
    {"unknown tag, sender 0, no body", {0x7F, 0x00, 0x90}, {}, true},

    {"voice, 13 positions", Bytes{0x01, 0x07, 0x9D} + repeated(0x90, 13), kVoiceMap, false},
    {"voice, channel 64", {0x01, 0x07, 0x91, 0x91, 0x40}, kVoiceMap, false},
    {"voice, x = 2^31", {0x01, 0x07, 0x91, 0x92, 0x01, 0xCE, 0x80, 0x00, 0x00, 0x00}, kVoiceMap, false},
    {"voice, string peer id", {0x01, 0xA1, 'x', 0x90}, kVoiceMap, false},
    {"voice, peer id 2^32", {0x01, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0x90}, kVoiceMap, false},
    {"voice, five position fields", {0x01, 0x07, 0x91, 0x95, 1, 2, 3, 4, 5}, kVoiceMap, false},
    {"unknown tag, 13 positions", Bytes{0x09, 0x07, 0x9D} + repeated(0x90, 13), kOpaque, false},
    {"unknown tag, channel 64", {0x09, 0x07, 0x91, 0x91, 0x40}, kOpaque, false},
    {"unknown tag, x = 2^31", {0x09, 0x07, 0x91, 0x92, 0x01, 0xCE, 0x80, 0x00, 0x00, 0x00}, kOpaque, false},
    {"unknown tag, string peer id", {0x09, 0xA1, 'x', 0x90}, kOpaque, false},
};

}  // namespace

TEST(SealedHeader, CipherReadsTheHeaderAsTheCodecDoes) {
  auto master = fixed_master(1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Bytes plain = c.header + c.body;
    const auto read = codec_header(plain);
    EXPECT_EQ(read.has_value(), c.readable);

    Encryptor sender = encryptor_with_salt(*master, fixed_salt(9));
    Decryptor receiver(master);
    ASSERT_TRUE(open(receiver, Kind::UserData, 5, seal(sender, Kind::UserData, bytes("\xC0")).value()).ok());
    auto sealed = seal(sender, Kind::Datagram, plain);
    if (c.readable) {
      ASSERT_TRUE(sealed.ok());
      // The header travels as it was written, and reads to the same header.
      EXPECT_EQ(Bytes(sealed.value().begin(), sealed.value().begin() + static_cast<long>(c.header.size())), c.header);
      EXPECT_EQ(codec_header(sealed.value()), read);
      EXPECT_EQ(open(receiver, Kind::Datagram, 5, sealed.value()).value(), plain);
    } else {
      EXPECT_EQ(error_of(sealed), CryptoError::InvalidFormat);
      EXPECT_EQ(sender.counters[static_cast<std::size_t>(PayloadKind::Datagram)], 0u);  // nothing was sealed
      // Sealed behind that header by a laxer peer, it is not opened either, nor passed on plain, with a
      // password or without one.
      EXPECT_EQ(error_of(open(receiver, Kind::Datagram, 5, seal_behind(sender, c.header, c.body))),
                CryptoError::InvalidFormat);
      Decryptor unkeyed;
      EXPECT_EQ(error_of(open(receiver, Kind::Datagram, 5, plain)), CryptoError::InvalidFormat);
      EXPECT_EQ(error_of(open(unkeyed, Kind::Datagram, 5, plain)), CryptoError::InvalidFormat);
    }
  }
}
