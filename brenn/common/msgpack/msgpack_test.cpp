#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "brenn/common/msgpack/decode.hpp"
#include "brenn/common/msgpack/read.hpp"
#include "brenn/common/msgpack/stream.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/msgpack/write.hpp"

namespace mp = brenn::common::msgpack;
namespace json = base::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes written(const mp::Value& v) { return mp::write_msgpack_value(v).value(); }

Bytes json_written(const base::json::Value& v) {
  Bytes out;
  mp::Sink sink(out);
  EXPECT_TRUE(mp::write_json_value(sink, v).ok());
  return out;
}

Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(MsgpackWriter, ShortestForms) {
  struct Case {
    mp::Value value;
    Bytes bytes;
  } cases[] = {
      {mp::Value(std::uint64_t{127}), {0x7F}},
      {mp::Value(std::uint64_t{128}), {0xCC, 0x80}},
      {mp::Value(-33), {0xD0, 0xDF}},
      {mp::Value(-32), {0xE0}},
      {mp::Value(200), {0xCC, 0xC8}},
      {mp::Value(65536), {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {mp::Value(std::int64_t{-2147483649LL}), {0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {mp::Value(std::uint64_t{1} << 32), {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {mp::Value(-129), {0xD1, 0xFF, 0x7F}},
      {mp::Value(mp::Nil{}), {0xC0}},
      {mp::Value(true), {0xC3}},
      {mp::Value(1.5f), {0xCA, 0x3F, 0xC0, 0x00, 0x00}},
      {mp::Value(1.0), {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {mp::Value(mp::Binary{}), {0xC4, 0x00}},
      {mp::Value(mp::Value::Array{}), {0x90}},
      {mp::Value(mp::Value::Map{}), {0x80}},
      {mp::Value(mp::String{"\xff"}), {0xC4, 0x01, 0xFF}},  // not UTF-8: written as binary
      {mp::Value(mp::Ext{5, {1}}), {0xD4, 0x05, 0x01}},
      {mp::Value(mp::Ext{-1, {1, 2, 3}}), {0xC7, 0x03, 0xFF, 1, 2, 3}},
      {mp::Value(mp::Ext{1, Bytes(16, 0)}), [] { Bytes b{0xD8, 0x01}; b.resize(18, 0); return b; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.value), c.bytes);

  Bytes s31 = written(mp::Value(mp::String{std::string(31, 'a')}));
  EXPECT_EQ(s31.size(), 32u);
  EXPECT_EQ(s31[0], 0xBF);
  Bytes s32 = written(mp::Value(mp::String{std::string(32, 'a')}));
  EXPECT_EQ((Bytes{s32[0], s32[1]}), (Bytes{0xD9, 0x20}));
  Bytes s256 = written(mp::Value(mp::String{std::string(256, 'a')}));
  EXPECT_EQ((Bytes{s256[0], s256[1], s256[2]}), (Bytes{0xDA, 0x01, 0x00}));
  mp::Value::Array sixteen(16, mp::Value(0));
  EXPECT_EQ(written(mp::Value(sixteen))[0], 0xDC);
}

TEST(MsgpackWriter, MapKeepsStoredOrderJsonSortsKeys) {
  mp::Value::Map m{{mp::Value("b"), mp::Value(1)}, {mp::Value("a"), mp::Value(2)}};
  EXPECT_EQ(written(mp::Value(m)), (Bytes{0x82, 0xA1, 'b', 0x01, 0xA1, 'a', 0x02}));

  base::json::Object o;
  o["ab"] = base::json::Value(1.0);
  o["a"] = base::json::Value(-1);
  o["b"] = base::json::Value(nullptr);
  EXPECT_EQ(json_written(base::json::Value(o)),
            (Bytes{0x83, 0xA1, 'a', 0xFF, 0xA2, 'a', 'b', 0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xA1, 'b', 0xC0}));
}

TEST(MsgpackWriter, FixedSinkFailsWhenFull) {
  Bytes storage(3);
  mp::Sink sink{std::span<std::uint8_t>(storage)};
  EXPECT_TRUE(mp::write_uint(sink, 0x1234));
  EXPECT_FALSE(mp::write_uint(sink, 5));
  EXPECT_EQ(sink.written(), 3u);
}

TEST(MsgpackWriter, DepthLimit) {
  mp::Value v(0);
  for (int i = 0; i < 1100; ++i) v = mp::Value(mp::Value::Array{std::move(v)});
  auto r = mp::write_msgpack_value(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "depth limit exceeded");
}

TEST(MsgpackMeasure, Table) {
  struct Case {
    Bytes bytes;
    std::size_t end;
  } cases[] = {
      {{0x81, 0xA1, 0x61, 0xC0}, 4},
      {{0xC4, 0x05, 0x01}, 7},  // contents are not checked against the end
      {{0x92, 0x01, 0x02, 0x03}, 3},
      {{0xD8, 0x01}, 18},
      {{0xC7, 0x02, 0x01}, 5},
      {{0xDE, 0x00, 0x01, 0x01, 0x02}, 5},
      {{0x90}, 1},
  };
  for (const auto& c : cases) {
    auto r = mp::skip_msgpack_value(c.bytes, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.end);
  }
  EXPECT_EQ(mp::skip_msgpack_value(Bytes{}, 0).error(), mp::ReadError::marker_eof());
  EXPECT_EQ(mp::skip_msgpack_value(Bytes{0x92, 0x01}, 0).error(), mp::ReadError::marker_eof());
  EXPECT_EQ(mp::skip_msgpack_value(Bytes{0xDA, 0x01}, 0).error(), mp::ReadError::data_eof());
  auto reserved = mp::skip_msgpack_value(Bytes{0xC1}, 0);
  EXPECT_EQ(reserved.error().kind, mp::ReadErrorKind::DataRead);
  EXPECT_EQ(reserved.error().cause, mp::IoError::InvalidData);
}

TEST(MsgpackMeasure, WalkLimits) {
  using Stop = mp::WalkStop;
  constexpr std::size_t kAny = mp::WalkLimits::kUnlimited;
  struct Case {
    Bytes bytes;
    bool contents_within;
    std::size_t depth;
    std::variant<std::size_t, Stop> result;
  } cases[] = {
      {{0x91, 0x91, 0x00}, false, 2, std::size_t{3}},
      {{0x91, 0x91, 0x00}, false, 1, Stop::TooDeep},
      {{0x92, 0x90, 0x81, 0x00, 0x00}, false, 2, std::size_t{5}},  // siblings do not nest
      {{0x90}, false, 0, Stop::TooDeep},                            // an empty container is one level
      {{0xD4, 0x01, 0x00}, false, 0, Stop::TooDeep},                // so is an extension value
      {{0x91, 0xC7, 0x00, 0x01}, false, 2, std::size_t{4}},
      {{0xC4, 0x05, 0x01}, false, kAny, std::size_t{7}},
      {{0xC4, 0x05, 0x01}, true, kAny, Stop::BodyEnd},
      {{0xCD, 0x01}, false, kAny, std::size_t{3}},
      {{0xCD, 0x01}, true, kAny, Stop::DataEnd},
      {{0xDB, 0x00}, true, kAny, Stop::DataEnd},
      {{0x91, 0xC1}, true, 1, Stop::Reserved},
  };
  for (const auto& c : cases) {
    mp::MeasureState state;
    auto r = mp::walk_values(c.bytes, state, {.contents_within = c.contents_within, .depth = c.depth});
    using Outcome = std::variant<std::size_t, Stop>;
    const Outcome got = r.ok() ? Outcome(r.value()) : Outcome(r.error());
    EXPECT_TRUE(got == c.result) << testing::PrintToString(c.bytes);
  }
  // A walk with a depth limit resumes where the bytes ran out, open containers and all.
  const Bytes whole{0x92, 0x91, 0x91, 0xDA, 0x00, 0x01, 'a', 0x91, 0x00};
  mp::MeasureState state;
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = mp::walk_values(std::span(whole).first(n), state, {.depth = 3});
    ASSERT_FALSE(r.ok()) << n;
  }
  auto r = mp::walk_values(whole, state, {.depth = 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), whole.size());
  mp::MeasureState too_deep;
  EXPECT_EQ(mp::walk_values(whole, too_deep, {.depth = 2}).error(), Stop::TooDeep);
}

TEST(MsgpackMeasure, HostileNestingUsesNoStack) {
  Bytes deep(1'000'000, 0x91);
  deep.push_back(0x00);
  auto r = mp::skip_msgpack_value(deep, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), deep.size());
}

TEST(MsgpackFrame, CutsCompleteValuesOnly) {
  Bytes buffer{0x92, 0x01};
  auto r = mp::read_msgpack_frame(buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
  EXPECT_EQ(buffer.size(), 2u);
  buffer.push_back(0x02);
  buffer.push_back(0xCE);
  buffer.push_back(0x00);
  EXPECT_EQ(*mp::read_msgpack_frame(buffer).value(), (Bytes{0x92, 0x01, 0x02}));
  EXPECT_FALSE(mp::read_msgpack_frame(buffer).value().has_value());
  for (std::uint8_t b : {0x00, 0x00, 0x05, 0xC0}) buffer.push_back(b);
  EXPECT_EQ(mp::read_msgpack_frame(buffer).value()->size(), 5u);
  EXPECT_EQ(*mp::read_msgpack_frame(buffer).value(), (Bytes{0xC0}));
  EXPECT_TRUE(buffer.empty());

  Bytes bad{0xC1, 0x00};
  auto e = mp::read_msgpack_frame(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "failed to read MessagePack data");
  EXPECT_EQ(bad.size(), 2u);
}

TEST(MsgpackFrame, FrameReaderResumesWhereItStopped) {
  // A large array of small values, then a second value, arriving one byte at a time.
  Bytes input{0xDD, 0x00, 0x01, 0x00, 0x00};
  for (int i = 0; i < 65536; ++i) input.push_back(static_cast<std::uint8_t>(i & 0x7F));
  const std::size_t first = input.size();
  for (std::uint8_t b : {0xC5, 0x00, 0x02, 0x01, 0x02}) input.push_back(b);
  mp::FrameReader reader;
  Bytes buffer;
  std::vector<std::size_t> sizes;
  for (std::uint8_t b : input) {
    buffer.push_back(b);
    auto r = reader.next(buffer);
    ASSERT_TRUE(r.ok());
    if (r.value()) sizes.push_back(r.value()->size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{first, 5}));
  EXPECT_TRUE(buffer.empty());

  Bytes bad{0x92, 0x01, 0xC1};
  mp::FrameReader failing;
  EXPECT_EQ(failing.next(bad).error().display(), "failed to read MessagePack data");
  EXPECT_EQ(failing.next(bad).error().display(), "failed to read MessagePack data");
}

TEST(MsgpackFrame, RefusesFramesAboveTheLimit) {
  Bytes buffer{0xC6, 0x01, 0x00, 0x00, 0x00};  // bin 32 of 16 MiB: one byte too many with its header
  auto e = mp::read_msgpack_frame(buffer);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "MessagePack frame larger than 16777216 bytes");

  // Known to be too large before its bytes arrive: an ext of 256 MiB inside an unfinished array.
  Bytes announced{0x92, 0xC9, 0x10, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(mp::read_msgpack_frame(announced).error().display(), "MessagePack frame larger than 16777216 bytes");
  mp::FrameReader reader;
  EXPECT_FALSE(reader.next(announced).ok());

  Bytes endless(mp::kMaxFrameSize, 0x91);  // never completes
  EXPECT_FALSE(mp::read_msgpack_frame(endless).ok());
}

// A reader that skips values over the limit goes on with the value after one, however the bytes arrive; a
// value that turns out malformed inside is still an error.
TEST(MsgpackFrame, SkipsValuesAboveTheLimitAndGoesOn) {
  const std::uint32_t over = mp::kMaxFrameSize;  // contents alone as long as the limit: over it with the header
  Bytes bin_over{0xC6};
  for (int shift : {24, 16, 8, 0}) bin_over.push_back(static_cast<std::uint8_t>(over >> shift));
  bin_over.resize(bin_over.size() + over, 0x07);
  Bytes array_over{0x93, 0x00, 0xC6};  // a binary past the limit inside an array of three
  for (int shift : {24, 16, 8, 0}) array_over.push_back(static_cast<std::uint8_t>(over >> shift));
  array_over.resize(array_over.size() + over, 0x01);
  Bytes malformed = array_over;
  malformed.push_back(0xC1);  // the array's third value
  array_over.push_back(0xC0);
  Bytes endless = array_over;  // the array's third value announces more values than a frame could hold
  endless.back() = 0xDD;
  endless.insert(endless.end(), {0x10, 0x00, 0x00, 0x00});
  struct Case {
    const char* name;
    const Bytes& big;
    bool fails;
  } cases[] = {{"binary", bin_over, false},
               {"binary in an array", array_over, false},
               {"malformed value after it", malformed, true},
               {"endless count after it", endless, true}};
  for (const auto& c : cases) {
    Bytes stream{0x01};
    stream.insert(stream.end(), c.big.begin(), c.big.end());
    stream.insert(stream.end(), {0x92, 0x02, 0x03});
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{65537}, stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      mp::FrameReader reader;
      reader.skip_oversized();
      Bytes buffer;
      std::vector<Bytes> frames;
      bool failed = false;
      for (std::size_t at = 0; at < stream.size() && !failed; at += piece) {
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                      stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + piece)));
        for (;;) {
          auto r = reader.next(buffer);
          if (!r.ok()) failed = true;
          if (!r.ok() || !r.value()) break;
          frames.push_back(std::move(*r.value()));
        }
        EXPECT_LE(buffer.size(), mp::kMaxFrameSize + piece);  // nothing of the big value is kept
      }
      EXPECT_EQ(failed, c.fails);
      if (c.fails) continue;
      EXPECT_EQ(frames, (std::vector<Bytes>{{0x01}, {0x92, 0x02, 0x03}}));
      EXPECT_EQ(reader.skipped(), 1u);
      EXPECT_TRUE(buffer.empty());
    }
  }
}

TEST(MsgpackFrame, SkipsNoMoreThanItsBoundForOneValue) {
  // A skipping reader steps over a value of up to kMaxSkippedBytes as its bytes arrive; a value announcing
  // more is refused from its header, instead of every later value being swallowed as its contents.
  constexpr std::uint64_t kMax = mp::kMaxSkippedBytes;
  auto be32 = [](std::uint8_t marker, std::uint64_t n) {
    return Bytes{marker, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  auto with = [](Bytes head, std::initializer_list<std::uint8_t> tail) {
    head.insert(head.end(), tail);
    return head;
  };
  struct Case {
    const char* what;
    Bytes head;
    std::uint64_t announced;  // 0: skipped, not refused (so far)
  } cases[] = {
      {"string of 4 GiB", be32(0xDB, 0xFFFFFFFF), 0xFFFFFFFFull + 5},
      {"binary: header and contents exactly the bound", be32(0xC6, kMax - 5), 0},
      {"binary one byte over", be32(0xC6, kMax - 4), kMax + 1},
      {"extension: its type byte counts", be32(0xC9, kMax - 5), kMax + 1},
      {"extension exactly the bound", be32(0xC9, kMax - 6), 0},
      {"binary inside an array", with({0x92, 0x01}, {0xC6, 0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFull + 7},
      {"an array's element still to come counts a byte", with({0x92}, {0xC6, 0x03, 0xFF, 0xFF, 0xFA}), kMax + 1},
      {"the same, one byte shorter", with({0x92}, {0xC6, 0x03, 0xFF, 0xFF, 0xF9}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mp::FrameReader reader;
    reader.skip_oversized();
    Bytes buffer = c.head;
    auto r = reader.next(buffer);
    if (c.announced == 0) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r.value().has_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "MessagePack value announcing " + std::to_string(c.announced) +
                                       " bytes, more than a room skips (" + std::to_string(kMax) + " bytes)");
  }
}

TEST(MsgpackFrame, RefusesCountsThatCannotFitAtOnce) {
  // Every value takes at least one byte, so a count beyond what the limit leaves cannot end in time: it is
  // refused from its header, not after the limit's worth of later messages were taken as its elements.
  constexpr std::uint32_t kMax = mp::kMaxFrameSize;
  auto be32 = [](std::uint8_t marker, std::uint32_t n) {
    return Bytes{marker, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  struct Case {
    Bytes bytes;
    bool refused;
  };
  const std::vector<Case> cases = {
      {be32(0xDD, 0xFFFFFFFF), true},  // array of 2^32
      {be32(0xDD, kMax - 5), false},  // header + one byte per element: exactly the limit
      {be32(0xDD, kMax - 4), true},  // one element more
      {be32(0xDF, kMax / 2 - 3), false},  // map: two values per entry
      {be32(0xDF, kMax / 2 - 2), true},
      {Bytes{0x92, 0xDD, 0x00, 0xFF, 0xFF, 0xF9}, false},  // nested: the outer array's second value counts too
      {Bytes{0x92, 0xDD, 0x00, 0xFF, 0xFF, 0xFA}, true},
      {Bytes{0xDC, 0xFF, 0xFF, 0x01}, false},
      // Refused for its count whether the malformed element after it has arrived yet or not.
      {Bytes{0xDF, 0xDC, 0xDC, 0xFE, 0x05, 0x01, 0xC1}, true},
  };
  for (const auto& c : cases) {
    Bytes stateless = c.bytes;
    auto r = mp::read_msgpack_frame(stateless);
    EXPECT_EQ(!r.ok(), c.refused) << ::testing::PrintToString(c.bytes);
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), "MessagePack frame larger than 16777216 bytes");
      EXPECT_EQ(stateless, c.bytes);  // nothing consumed
    }
    // Arriving in pieces: refused as soon as the count is complete, and the same way again.
    mp::FrameReader reader;
    Bytes buffer;
    bool refused = false;
    for (std::uint8_t b : c.bytes) {
      buffer.push_back(b);
      auto step = reader.next(buffer);
      if (!step.ok()) {
        refused = true;
        EXPECT_EQ(step.error().display(), "MessagePack frame larger than 16777216 bytes");
        EXPECT_EQ(buffer, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(buffer.size())));
        EXPECT_FALSE(reader.next(buffer).ok());
        break;
      }
      EXPECT_FALSE(step.value().has_value());
    }
    EXPECT_EQ(refused, c.refused) << ::testing::PrintToString(c.bytes);
  }
}

TEST(MsgpackFrame, FrameReaderWalksEachByteOnce) {
  // One array of a million one-byte values arriving in 1000-byte pieces, then a small value: the reader
  // resumes where it stopped, so it steps over each byte once, not the whole buffer again per piece.
  Bytes input{0xDD, 0x00, 0x0F, 0x42, 0x40};
  input.resize(input.size() + 1000000, 0x01);
  const std::size_t first = input.size();
  input.push_back(0xC0);
  mp::FrameReader reader;
  Bytes buffer;
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < input.size(); at += 1000) {
    const std::size_t end = std::min(input.size(), at + 1000);
    buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(end));
    for (;;) {
      auto r = reader.next(buffer);
      ASSERT_TRUE(r.ok());
      if (!r.value()) break;
      sizes.push_back(r.value()->size());
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{first, 1}));
  EXPECT_EQ(reader.walked(), input.size());
}

TEST(MsgpackSocketItems, ReadsLengthsAndChunks) {
  mp::SocketReadState state;
  Bytes buffer{0x03, 0x61};
  std::vector<std::string> seen;
  auto drain = [&] {
    while (true) {
      auto r = mp::read_socket_item(state, buffer);
      ASSERT_TRUE(r.ok());
      if (!r.value()) return;
      const auto& item = *r.value();
      if (item.kind == mp::SocketItem::Kind::Length) seen.push_back("L" + std::to_string(item.length));
      else seen.push_back("C" + std::string(item.chunk.begin(), item.chunk.end()));
    }
  };
  drain();
  for (std::uint8_t b : {0x62, 0x63, 0x00, 0x02, 0x78, 0x79, 0xCD, 0x01}) buffer.push_back(b);
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"L3", "Ca", "Cbc", "L0", "L2", "Cxy"}));
  EXPECT_EQ(buffer, (Bytes{0xCD, 0x01}));  // incomplete length stays
  buffer.push_back(0x2C);
  drain();
  EXPECT_EQ(seen.back(), "L300");

  struct Bad {
    Bytes bytes;
    const char* text;
  } bad[] = {
      {{0xD0, 0xFF}, "out of range integral type conversion attempted"},
      {{0xFF}, "out of range integral type conversion attempted"},
      {{0xA1, 0x61}, "the type decoded isn't match with the expected one"},
      {{0xC0}, "the type decoded isn't match with the expected one"},
  };
  for (auto& b : bad) {
    mp::SocketReadState fresh;
    Bytes buf = b.bytes;
    auto r = mp::read_socket_item(fresh, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), b.text);
    EXPECT_EQ(buf, b.bytes);
  }
  Bytes out;
  mp::write_socket_length(out, 300);
  EXPECT_EQ(out, (Bytes{0xCD, 0x01, 0x2C}));
}

TEST(MsgpackDecodeError, Texts) {
  using K = mp::MessagePackDecodeError::Kind;
  EXPECT_EQ((mp::MessagePackDecodeError{K::MarkerRead, "failed to fill whole buffer"}.display()),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ((mp::MessagePackDecodeError{K::WrongMarker, "Reserved"}.display()), "wrong msgpack marker Reserved");
  EXPECT_EQ((mp::MessagePackDecodeError{K::LengthMismatch, {}, 3}.display()), "array had incorrect length, expected 3");
  EXPECT_EQ((mp::MessagePackDecodeError{K::OutOfRange, {}}.display()), "numeric cast found out of range");
  EXPECT_EQ(mp::describe_float(1.5), "1.5");
  EXPECT_EQ(mp::describe_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(brenn::common::debug_quoted("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(brenn::common::debug_quoted(std::string("\0\x01\x1f\x7f\\", 5)), R"("\0\u{1}\u{1f}\u{7f}\\")");
  auto utf8 = mp::check_utf8(str_bytes("ab\xE2\x82"));
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(utf8->display(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(mp::check_utf8(str_bytes("a\xFFz"))->display(), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(mp::utf8_lossy(str_bytes("a\xFFz")), "a\xEF\xBF\xBDz");
}

TEST(MsgpackValueReader, ReadsWhatTheWriterWrites) {
  const mp::Value values[] = {
      mp::Value(mp::Value::Map{{mp::Value(1), mp::Value("one")},
                               {mp::Value("list"), mp::Value(mp::Value::Array{mp::Value(-1), mp::Value(1.5f), mp::Value(2.5),
                                                                              mp::Value(mp::Nil{}), mp::Value(true)})},
                               {mp::Value(mp::Binary{{1, 2}}), mp::Value(mp::Ext{-3, Bytes(300, 7)})}}),
      mp::Value(std::uint64_t{18446744073709551615ull}),
      mp::Value(std::int64_t{-9223372036854775807LL - 1}),
      mp::Value(mp::Value::Array{}),
      mp::Value(mp::String{std::string(70000, 'z')}),
  };
  for (const auto& v : values) {
    Bytes bytes = written(v);
    bytes.push_back(0xC1);  // anything after the value is left
    auto r = mp::read_msgpack_value(bytes);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().value, v);
    EXPECT_EQ(r.value().remaining, 1u);
  }
  // A str that is not UTF-8 keeps its bytes.
  auto raw = mp::read_msgpack_value(Bytes{0xA2, 'a', 0xFF});
  EXPECT_EQ(std::get<mp::String>(raw.value().value.storage()).bytes, "a\xff");
}

// The walk that finds whether bytes are one value must answer as the reader does, for every depth limit.
TEST(MsgpackValueReader, OneValueWalkAgreesWithTheReader) {
  auto reader_says = [](const Bytes& b, std::uint16_t depth) {
    auto r = mp::read_msgpack_value(b, depth);
    return r.ok() && r.value().remaining == 0;
  };
  std::vector<Bytes> inputs = {
      {},
      {0xC0},
      {0xC0, 0xC0},
      {0xC1},
      {0x92, 0x01},
      {0x92, 0x01, 0x02},
      {0xCD, 0x01},
      {0xC4, 0x05, 0x01},
      {0xC4, 0x00},
      {0xD4, 0x01},
      {0xD4, 0x01, 0x02},
      {0xC7, 0x01, 0x05},
      {0xC7, 0x01, 0x05, 0x06},
      {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0},
      {0x81, 0xC1, 0x00},
      {0x81, 0x90, 0x80},
      {0x91, 0x90},
      {0x91, 0x91, 0x90},
      {0x91, 0x91, 0x00},
      {0x80},
      {0xA2, 'a', 0xFF},
      {0xDF, 0x00, 0x00, 0x00, 0x01, 0xC0},
  };
  for (int containers : {1, 2, 3, 1023, 1024, 1025}) {
    Bytes b(static_cast<std::size_t>(containers), 0x91);
    b.push_back(0x00);
    inputs.push_back(b);
    b.back() = 0x90;
    inputs.push_back(b);
  }
  // Every cut and every one-byte change of a value with every kind of member.
  const Bytes whole = written(mp::Value(
      mp::Value::Map{{mp::Value(1), mp::Value("one")},
                     {mp::Value(mp::Value::Array{mp::Value(-300), mp::Value(1.5f)}),
                      mp::Value(mp::Value::Array{mp::Value(2.5), mp::Value(mp::Nil{}), mp::Value(mp::Value::Map{})})},
                     {mp::Value(mp::Binary{{1, 2}}), mp::Value(mp::Ext{-3, Bytes(3, 7)})}}));
  for (std::size_t n = 0; n <= whole.size(); ++n) inputs.emplace_back(whole.begin(), whole.begin() + n);
  for (std::size_t i = 0; i < whole.size(); ++i)
    for (std::uint8_t v : {0x00, 0x7F, 0x80, 0x90, 0xC1, 0xC4, 0xD9, 0xDC, 0xDE, 0xFF}) {
      Bytes changed = whole;
      changed[i] = v;
      inputs.push_back(changed);
    }
  for (const Bytes& b : inputs)
    for (std::uint16_t depth : {1, 2, 3, 4, 1024, 1025})
      EXPECT_EQ(mp::is_one_value(b, depth), reader_says(b, depth)) << testing::PrintToString(b) << " depth " << depth;
}

TEST(MsgpackValueReader, EveryMarkerWholeAndOneByteShort) {
  // For every marker, the shortest whole value of its kind (a length of 1 for strings, binary and
  // extension values, one nil element for arrays, one nil entry for maps) and the same bytes less their
  // last byte: every reader takes the first and refuses the second, none reads past the end.
  for (unsigned m = 0; m < 256; ++m) {
    const mp::Marker& k = mp::marker(static_cast<std::uint8_t>(m));
    if (k.family == mp::Family::Reserved) continue;
    Bytes whole{static_cast<std::uint8_t>(m)};
    std::uint64_t body = k.fixed;  // a number's bytes
    switch (k.family) {
      case mp::Family::Str:
      case mp::Family::Bin: body = k.width > 0 ? 1 : k.inline_length; break;
      case mp::Family::Ext: body = (k.width > 0 ? 1 : k.inline_length) + 1; break;  // and its type byte
      case mp::Family::Array: body = k.width > 0 ? 1 : k.inline_length; break;  // nil elements
      case mp::Family::Map: body = 2 * (k.width > 0 ? 1 : k.inline_length); break;
      default: break;
    }
    if (k.width > 0) {  // the length field says 1
      whole.insert(whole.end(), k.width - 1u, 0x00);
      whole.push_back(0x01);
    }
    const bool nils = k.family == mp::Family::Array || k.family == mp::Family::Map;
    whole.insert(whole.end(), static_cast<std::size_t>(body), nils ? 0xC0 : 0x01);
    SCOPED_TRACE(testing::PrintToString(whole));
    auto read = mp::read_msgpack_value(whole);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().remaining, 0u);
    EXPECT_TRUE(mp::is_one_value(whole, 4));
    mp::MeasureState state;
    EXPECT_EQ(mp::walk_values(whole, state, {.contents_within = true}).value(), whole.size());
    if (whole.size() == 1) continue;  // nothing to cut
    const Bytes shorter(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(mp::read_msgpack_value(shorter).ok());
    EXPECT_FALSE(mp::is_one_value(shorter, 4));
    mp::MeasureState cut;
    EXPECT_FALSE(mp::walk_values(shorter, cut, {.contents_within = true}).ok());
    if (k.family == mp::Family::Uint || k.family == mp::Family::Int) {
      mp::Cursor c(shorter);
      EXPECT_EQ(mp::read_integer(c).error(), mp::ReadError::data_eof());
    }
  }
}

TEST(MsgpackValueReader, CursorRefusesToRunPastItsEnd) {
  const Bytes two{0x01, 0x02};
  mp::Cursor c(two);
  EXPECT_THROW(c.take(3), base::Panic);
  EXPECT_EQ(c.remaining(), 2u);  // nothing taken
  EXPECT_EQ(c.take(2).size(), 2u);
  EXPECT_THROW(c.take_byte(), base::Panic);
  EXPECT_THROW(c.peek(), base::Panic);
  EXPECT_EQ(c.take(0).size(), 0u);
}

TEST(MsgpackValueReader, EveryReaderKeepsTheRulesOfLevelsAtTheDeepest) {
  // k one-member arrays around a last value, for k at and past the deepest level. Values lie at levels
  // (the top-level one at 1): the value reader, the one-value check and the walk with `levels` take a value
  // at the last level, an empty container or an extension value included, as they hold no values below it.
  // The record reader's budget (the walk with `depth`, as its skipping of undeclared fields uses it) takes
  // one unit for every array, map or extension value entered, empty or not.
  struct Tail {
    Bytes bytes;
    bool container_or_ext;  // takes a unit of the budget
    bool has_members;       // needs a level below it
  } tails[] = {
      {{0xC0}, false, false},       {{0xC4, 0x01, 0x00}, false, false}, {{0xA1, 'a'}, false, false},
      {{0x90}, true, false},        {{0x80}, true, false},              {{0xD4, 0x01, 0x00}, true, false},
      {{0xC7, 0x00, 0x05}, true, false}, {{0x91, 0xC0}, true, true},    {{0x81, 0xC0, 0xC0}, true, true},
  };
  for (std::size_t levels : {1u, 2u, 3u, 1024u}) {
    for (std::size_t k : {levels - 2, levels - 1, levels, levels + 1}) {
      if (k > levels + 1) continue;  // levels - 2 wrapped
      for (const Tail& t : tails) {
        Bytes b(k, 0x91);
        b.insert(b.end(), t.bytes.begin(), t.bytes.end());
        SCOPED_TRACE(testing::PrintToString(b.size() > 16 ? Bytes(b.end() - 8, b.end()) : b) + " k " +
                     std::to_string(k) + " levels " + std::to_string(levels));
        const std::size_t level = k + 1;  // where the tail lies
        const bool by_levels = level <= levels && (!t.has_members || level + 1 <= levels);
        const bool by_budget = k + (t.container_or_ext ? 1 : 0) <= levels - 1;
        const auto lv = static_cast<std::uint16_t>(levels);
        auto read = mp::read_msgpack_value(b, lv);
        EXPECT_EQ(read.ok(), by_levels);
        if (!read.ok()) {
          EXPECT_EQ(read.error().display(), "depth limit exceeded");
        }
        EXPECT_EQ(mp::is_one_value(b, lv), by_levels);
        mp::MeasureState walked;
        EXPECT_EQ(mp::walk_values(b, walked, {.contents_within = true, .levels = levels}).ok(), by_levels);
        mp::MeasureState budget;
        auto skipped = mp::walk_values(b, budget, {.contents_within = true, .depth = levels - 1});
        EXPECT_EQ(skipped.ok(), by_budget);
        if (!skipped.ok()) {
          EXPECT_EQ(skipped.error(), mp::WalkStop::TooDeep);
        }
        // One byte short, every reader refuses, for its cut or its depth.
        const Bytes shorter(b.begin(), b.end() - 1);
        EXPECT_FALSE(mp::read_msgpack_value(shorter, lv).ok());
        EXPECT_FALSE(mp::is_one_value(shorter, lv));
        mp::MeasureState cut;
        EXPECT_FALSE(mp::walk_values(shorter, cut, {.contents_within = true, .depth = levels - 1}).ok());
      }
    }
  }
}

TEST(MsgpackValueReader, DepthAndErrors) {
  auto nested = [](int containers) {
    Bytes b(static_cast<std::size_t>(containers), 0x91);
    b.push_back(0x00);
    return b;
  };
  EXPECT_TRUE(mp::read_msgpack_value(nested(1023)).ok());
  EXPECT_EQ(mp::read_msgpack_value(nested(1024)).error().display(), "depth limit exceeded");
  EXPECT_EQ(mp::read_msgpack_value(nested(1'000'000)).error().display(), "depth limit exceeded");
  struct Case {
    Bytes bytes;
    const char* text;
  } cases[] = {
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x92, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
      {{0xCD, 0x01}, "IO error while reading data: failed to fill whole buffer"},
      {{0xC4, 0x05, 0x01}, "IO error while reading data: unexpected end of file"},
      {{0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x81, 0xC1, 0x00}, "wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) EXPECT_EQ(mp::read_msgpack_value(c.bytes).error().display(), c.text);
}
