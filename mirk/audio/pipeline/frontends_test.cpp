/*
 * Exercises AudioEncoder and AudioDecoder end to end through real datagrams. Each test encoder
 * gets a scripted stage at the front of its chain that sets every block's silent flag, so a test
 * decides which blocks count as silence. The local pop helper checks the session prefix byte and
 * decodes what follows. Decoder tests feed hand-built byte strings, position updates built by
 * position_update, or datagrams popped from an encoder. They check error texts, the
 * changed-position result of push and the silent result of pop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "brenn/common/datagram/datagram.hpp"
#include "mirk/audio/pipeline/decoder.hpp"
#include "mirk/audio/pipeline/encoder.hpp"

namespace mirk::audio {
namespace {

namespace datagram = brenn::common::datagram;
using brenn::common::Position;

// Marks blocks silent following a script (cycled); a stand-in for a voice-activity stage.
class ScriptedSilence : public Effect {
 public:
  explicit ScriptedSilence(std::vector<bool> script) : script_(std::move(script)) {}
  EffectType kind() const override { return EffectType::Apm; }
  void process(std::optional<AudioBlock>& slot) override {
    // Indexes the script by call count modulo its length, so a one-entry script marks every block
    // alike. An empty slot leaves n_ unchanged.
    if (slot) slot->is_silent = script_[n_++ % script_.size()];
  }
  base::json::Value dump() const override { return base::json::Object{{"type", "apm"}}; }

 private:
  std::vector<bool> script_;
  std::size_t n_ = 0;
};

// interval_ms goes straight into position_update_interval_ms; the default 0 is the config value
// the first test block of PositionUpdatesFollowChangesOrTheInterval relies on.
AudioEncoder make_encoder(std::vector<bool> script, std::uint64_t interval_ms = 0) {
  AudioEncoderConfig config;
  config.position_update_interval_ms = interval_ms;
  auto enc = AudioEncoder::create(0, config).value();
  // Pipeline is a shared handle, so this copy edits the encoder's own chain, and the insert below
  // reaches it.
  auto pipeline = enc.pipeline();
  // Index 0 puts the scripted stage ahead of any effect the encoder already has, so it sees every
  // block first.
  EXPECT_TRUE(pipeline.insert(0, std::make_unique<ScriptedSilence>(std::move(script))).ok());
  return enc;
}

std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(2.0f * 3.1415926f * 440.f * float(i) / 48000.f);
  return v;
}

// Pops one datagram and decodes it; nothing when the encoder has nothing to send.
std::optional<datagram::Datagram> pop(AudioEncoder& enc, std::vector<std::uint8_t>& buf) {
  // pop requires at least kDatagramBuffer bytes. The 0xAA fill means the prefix check below can
  // only pass if the encoder wrote a 0 there.
  buf.assign(AudioEncoder::kDatagramBuffer, 0xAA);
  auto n = enc.pop(buf).value();
  if (!n) return std::nullopt;
  EXPECT_EQ(buf[0], 0);
  buf.resize(*n);
  // Skips the one-byte session prefix; decoding starts at the datagram proper.
  return datagram::decode_datagram(std::span<const std::uint8_t>(buf).subspan(1)).value();
}

TEST(AudioEncoder, SilenceRunsSendOnlyTheirFirstBlock) {
  // Block 0 is loud, blocks 1 to 3 are a silent run and block 4 is loud. Only the first block of
  // the run goes out, so exactly three datagrams appear.
  auto enc = make_encoder({false, true, true, true, false});
  ASSERT_TRUE(enc.push(tone(960 * 5)).ok());
  std::vector<std::uint8_t> buf;
  auto a = pop(enc, buf), b = pop(enc, buf), c = pop(enc, buf), d = pop(enc, buf);
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(d.has_value());
  auto& fa = std::get<datagram::Voice>(*a).frame;
  auto& fb = std::get<datagram::Voice>(*b).frame;
  auto& fc = std::get<datagram::Voice>(*c).frame;
  EXPECT_FALSE(fa.is_silent);
  EXPECT_TRUE(fb.is_silent);
  EXPECT_FALSE(fc.is_silent);
  EXPECT_EQ(fb.sequence_number, fa.sequence_number + 1);
  EXPECT_EQ(fc.sequence_number, fa.sequence_number + 2);
  // Sequence numbers stay consecutive over the skipped blocks, but the timestamp counts every
  // block: c is block 4, four steps of 1800 after a.
  EXPECT_EQ(fc.timestamp - fa.timestamp, 4u * 1800u);
}

TEST(AudioEncoder, PositionUpdatesFollowChangesOrTheInterval) {
  std::vector<std::uint8_t> buf;
  {
    auto enc = make_encoder({true});
    ASSERT_TRUE(enc.push(tone(960)).ok());
    EXPECT_FALSE(pop(enc, buf).has_value());  // starts silent, nothing changed
    enc.clear_position(9);                    // no entry, still a change
    EXPECT_FALSE(pop(enc, buf).has_value());  // nothing queued: nothing goes out
    ASSERT_TRUE(enc.push(tone(960)).ok());
    auto d = pop(enc, buf);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(std::holds_alternative<datagram::PositionUpdate>(*d));
  }
  {
    // A 1000 ms interval makes the first pop send a position update even though both blocks are
    // silent and nothing changed.
    auto enc = make_encoder({true}, 1000);
    ASSERT_TRUE(enc.push(tone(960 * 2)).ok());
    auto d = pop(enc, buf);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(std::holds_alternative<datagram::PositionUpdate>(*d));
    EXPECT_FALSE(pop(enc, buf).has_value());  // next tick is a second away
  }
}

TEST(AudioEncoder, PositionsAreSortedAndLimited) {
  auto enc = make_encoder({false});
  // The encoder always carries channel 0 itself, so three set_position calls give four entries,
  // read back in channel order.
  for (std::uint8_t c : {5, 1, 3}) ASSERT_TRUE(enc.set_position(Position::create(1.f, 2.f, 3.f, c).value()).ok());
  ASSERT_TRUE(enc.push(tone(960)).ok());
  std::vector<std::uint8_t> buf;
  auto d = pop(enc, buf);
  ASSERT_TRUE(d.has_value());
  std::vector<int> channels;
  for (const auto& p : std::get<datagram::Voice>(*d).header.positions()) channels.push_back(p.channel);
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 3, 5}));
  // Eight more channels bring the count to 4 + 8 = 12, which is kMaxPositions.
  for (std::uint8_t c = 10; c < 18; ++c) ASSERT_TRUE(enc.set_position(Position::unset(c)).ok());
  auto r = enc.set_position(Position::unset(40));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "position limit reached (12)");
  // Replacing the entry on an existing channel (5) is allowed at the limit and leaves the count at
  // 12.
  EXPECT_TRUE(enc.set_position(Position::create(7.f, 0.f, 0.f, 5).value()).ok());
  EXPECT_EQ(enc.positions().size(), 12u);
}

// Builds a position-update datagram for `peer` behind the session prefix 0, matching what the
// encoder's pop writes.
std::vector<std::uint8_t> position_update(std::vector<Position> positions, std::uint32_t peer = 7) {
  datagram::DatagramHeader h;
  h.peer_id = peer;
  for (auto& p : positions) h.push(p);
  std::vector<std::uint8_t> out{0};
  datagram::Sink sink(out);
  EXPECT_TRUE(datagram::encode_datagram(datagram::PositionUpdate{h}, sink).ok());
  return out;
}

TEST(AudioDecoder, PushErrorsAndPositionChanges) {
  auto dec = AudioDecoder::create(48000, false, std::nullopt).value();
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // Covers an empty input, a wrong first byte and an undecodable body after a correct prefix; the
  // first two texts show the byte that was found.
  const Case cases[] = {
      {{},
       "failed to decode packet; h3 frame id must be zero (expected a voice datagram as the room delivers it, starting "
       "with the session prefix byte 0x00; got no bytes)"},
      {{0xA1, 0},
       "failed to decode packet; h3 frame id must be zero (expected a voice datagram as the room delivers it, starting "
       "with the session prefix byte 0x00; got first byte 0xa1)"},
      {{0, 2, 1, 2, 3, 0xAB}, "failed to decode packet; not a media datagram"},
  };
  for (const auto& c : cases) {
    auto r = dec.push(c.bytes);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A datagram that decodes but changes no position reports false.
  EXPECT_FALSE(dec.push(std::vector<std::uint8_t>{0, 5}).value());
  auto two = position_update({Position::create(1.5f, 0.f, -2.f, 0).value(), Position::unset(5)});
  EXPECT_TRUE(dec.push(two).value());
  // Pushing identical positions again is not a change; the next line alters only the z of channel
  // 0 and reports true.
  EXPECT_FALSE(dec.push(two).value());
  EXPECT_TRUE(dec.push(position_update({Position::create(1.5f, 0.f, -1.f, 0).value(), Position::unset(5)})).value());
  EXPECT_EQ(dec.peer_id(), 7u);
  // 33 has bit 0 and bit 5 set, one for each channel in the updates: 1 + 32.
  EXPECT_EQ(dec.active_channels(), 33u);
  // Position updates never reach the jitter buffer.
  EXPECT_EQ(dec.jitter().stats().packets_seen, 0u);
}

TEST(AudioDecoder, FirstFrameLandsTwoSlotsDeep) {
  auto enc = make_encoder({false});
  auto dec = AudioDecoder::create(48000, true, std::nullopt).value();
  std::vector<float> out(1920);
  // An empty output span is answered with true (silent) and leaves the jitter head at slot 0.
  EXPECT_TRUE(dec.pop(std::span<float>(out.data(), 0)).value());
  EXPECT_EQ(dec.jitter().head(), 0);
  ASSERT_TRUE(enc.push(tone(960)).ok());
  std::vector<std::uint8_t> buf;
  ASSERT_TRUE(pop(enc, buf).has_value());
  EXPECT_TRUE(dec.push(std::vector<std::uint8_t>(buf)).value());  // channel 0 is new
  // The frame lands two slots deep: the first 1920-sample pull (one stereo block) is still silent,
  // and only the second carries the tone.
  EXPECT_TRUE(dec.pop(out).value());
  EXPECT_FALSE(dec.pop(out).value());
  auto odd = std::vector<float>(3);
  EXPECT_EQ(dec.pop(odd).error().display(), "stereo output needs an even number of samples, got 3");
}

}  // namespace
}  // namespace mirk::audio
