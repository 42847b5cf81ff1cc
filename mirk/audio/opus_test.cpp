/*
 * Tests the Opus wrapper end to end: how encoder creation fails, which libopus is linked, the
 * encoder and decoder JSON dumps, sequence-number wraparound, and decoding through the jitter
 * buffer. Encoders are built from a voice flag, a bitrate and a packet-loss percentage. The
 * decoder test pushes encoder packets into the decoder's jitter buffer and plays one slot per
 * decode_frame call, so the order of pushes and pulls decides what each call returns.
 */
#include "mirk/audio/opus.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <string>

namespace mirk::audio {
namespace {

namespace json = base::json;

TEST(OpusWrapper, CreationErrorsNameTheFailingSetting) {
  struct Case {
    OpusEncoderSettings settings;
    const char* text;
  };
  // Each failing setting is named by the libopus control that rejected it: a bitrate of 0, a loss
  // percentage of 101, and a bitrate that reads as negative in 32 signed bits, which is refused
  // rather than wrapped into range.
  const Case cases[] = {
      {{true, 0, 15}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
      {{true, 32000, 101}, "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"},
      {{true, 0x80000000u, 15}, "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = OpusCodecEncoder::create(c.settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.text);
  }
  // An error code libopus does not know still renders, as the call name followed by "unknown
  // error".
  EXPECT_EQ((OpusError{"opus_decode_float", -99}).display(), "opus_decode_float: unknown error");
}

// The codec is the one the build compiles in (cmake/Opus.cmake), not Debian 12's 1.3.1: a 1.5 encoder takes
// the first redundancy mode the wrapper asks for, which 1.3 refuses.
TEST(OpusWrapper, LinksTheCodecBuiltWithTheProject) {
  EXPECT_EQ(std::string(opus_get_version_string()).rfind("libopus 1.5.", 0), 0u) << opus_get_version_string();
  auto voip = OpusCodecEncoder::create({true, 32000, 15}).value();
  EXPECT_EQ(voip.dump().as_object().at("opus").as_object().at("inband_fec"), json::Value(2));
}

TEST(OpusWrapper, DumpShowsSettingsAndNumbering) {
  auto voip = OpusCodecEncoder::create({true, 32000, 15}).value();
  auto music = OpusCodecEncoder::create({false, 64000, 5}).value();
  auto d = voip.dump().as_object();
  EXPECT_EQ(d.at("is_silent"), json::Value(true));
  const auto& opus = d.at("opus").as_object();
  EXPECT_EQ(opus.at("signal"), json::Value("Voice"));
  EXPECT_EQ(opus.at("bitrate"), json::Value("Bits(32000)"));
  EXPECT_EQ(opus.at("inband_fec").as_u64() >= 1, true);
  EXPECT_EQ(opus.at("vbr"), json::Value(false));
  EXPECT_EQ(opus.at("sample_rate"), json::Value(48000));
  EXPECT_EQ(music.dump().as_object().at("opus").as_object().at("signal"), json::Value("Music"));
  // Two encoders do not start from the same numbering: at least one of sequence number and
  // timestamp differs between them.
  EXPECT_TRUE(voip.sequence_number != music.sequence_number || voip.timestamp != music.timestamp);

  // The sequence number is 32 bits and wraps. encode reports the number it used, so the packet
  // after 4294967295 carries 0 and the counter then reads 1. Even an empty block uses up a number.
  voip.sequence_number = 4294967295u;
  auto first = voip.encode(AudioBlock()).value().sequence_number;
  auto second = voip.encode(AudioBlock()).value().sequence_number;
  EXPECT_EQ(first, 4294967295u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(voip.dump().as_object().at("sequence_number"), json::Value(1));
}

TEST(OpusWrapper, DecodesSilenceLossAndCorruptPackets) {
  auto enc = OpusCodecEncoder::create({true, 32000, 15}).value();
  auto dec = OpusCodecDecoder::create(std::nullopt).value();
  // Builds one jitter packet from a block holding a 440 Hz tone on both channels, carrying the
  // encoder's sequence number and the given time point.
  auto packet_for = [&](std::uint32_t ts) {
    AudioBlock b;
    for (std::size_t i = 0; i < kBlockFrames; ++i)
      b.samples[2 * i] = b.samples[2 * i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 440.f * float(i) / 48000.f);
    auto p = enc.encode(std::move(b)).value();
    JitterPacket jp;
    jp.time_point = static_cast<std::int32_t>(ts);
    jp.sequence_number = static_cast<std::int32_t>(p.sequence_number);
    jp.payload = std::make_shared<std::vector<std::uint8_t>>(p.payload.begin(), p.payload.end());
    return jp;
  };
  dec.jitter().push(packet_for(0));
  // The first pull comes back silent with every sample zero, and the second does not.
  auto silent = dec.decode_frame().value();
  EXPECT_TRUE(silent.is_silent);
  for (float s : silent.samples) ASSERT_EQ(s, 0.0f);
  EXPECT_FALSE(dec.decode_frame().value().is_silent);
  // A gap inside a talk spurt is concealed: not silent.
  auto concealed = dec.decode_frame().value();
  EXPECT_FALSE(concealed.is_silent);
  // A corrupt packet fails only its own slot.
  JitterPacket bad = packet_for(3600);
  bad.payload = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xff, 0xff, 0xff});
  dec.jitter().push(std::move(bad));
  dec.jitter().push(packet_for(5400));
  auto r = dec.decode_frame();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "opus_decode_float: corrupted stream");
  // After the failed slot, the next one decodes. The dump counts one lost slot and reports the
  // stream as not silent.
  EXPECT_TRUE(dec.decode_frame().ok());
  auto dump = dec.dump().as_object();
  EXPECT_EQ(dump.at("jitter_buffer").as_object().at("audio_lost"), json::Value(1));
  EXPECT_EQ(dump.at("is_silent"), json::Value(false));
}

}  // namespace
}  // namespace mirk::audio
