/*
 * Tests the two format fronts. Ingress turns caller samples at any rate, mono or stereo, into
 * whole 1920-sample stereo blocks. Egress turns blocks back into caller-sized requests and keeps
 * the unused part of a block for the next request. At 48000 Hz the tests compare exact values. At
 * other rates they check counts, channel alignment and latency. The helpers and sample sources
 * record how many blocks were made or drawn, so the tests can check the buffering between calls.
 */
#include "mirk/audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace mirk::audio {
namespace {

// Gathers every block one push_all call completes, and expects the push to succeed.
std::vector<AudioBlock> push_all(Ingress& in, const std::vector<float>& samples) {
  std::vector<AudioBlock> out;
  EXPECT_TRUE(in.push_all(samples, [&](AudioBlock b) { out.push_back(std::move(b)); }).ok());
  return out;
}

// Each sample is distinct, rising by 1e-4 (1920 samples end near 0.192), so a reordered or dropped
// sample breaks equality.
std::vector<float> ramp(std::size_t n, float start = 0.f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + float(i) * 1e-4f;
  return v;
}

// 1000 samples fill only part of a block, so nothing comes out; the next 920 complete the 1920.
// Mono 960 samples are one block, with each sample copied to both channels times kUpmix.
TEST(Ingress, CopiesAt48kAndSpreadsMono) {
  Ingress stereo(48000, true);
  auto all = ramp(1920);
  EXPECT_TRUE(push_all(stereo, std::vector<float>(all.begin(), all.begin() + 1000)).empty());
  auto blocks = push_all(stereo, std::vector<float>(all.begin() + 1000, all.end()));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples, all);

  Ingress mono(48000, false);
  auto m = ramp(960);
  blocks = push_all(mono, m);
  ASSERT_EQ(blocks.size(), 1u);
  for (std::size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(blocks[0].samples[2 * i], m[i] * 0.70710677f);
    ASSERT_EQ(blocks[0].samples[2 * i + 1], m[i] * 0.70710677f);
  }
}

// Accepted chunks are 334+778+2000+4888 = 8000 samples, exactly the 4000 frames. The refused odd
// chunks (1, 1001, 3) leave `at` unmoved, so the next chunk starts at the same frame.
TEST(Ingress, OddStereoPushesAreRefusedWholeAndChannelsStayAligned) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    Ingress in(rate, true);
    // Left is +0.5, right is -0.5 throughout; the odd chunks are refused and take nothing.
    std::vector<float> frames;
    for (int i = 0; i < 4000; ++i) frames.insert(frames.end(), {0.5f, -0.5f});
    std::vector<AudioBlock> blocks;
    std::size_t at = 0;
    for (std::size_t chunk : {334u, 1u, 778u, 1001u, 2000u, 3u, 4888u}) {
      std::vector<float> part(frames.begin() + at, frames.begin() + at + chunk);
      auto pushed = in.push_all(part, [&](AudioBlock b) { blocks.push_back(std::move(b)); });
      if (chunk % 2 != 0) {
        ASSERT_FALSE(pushed.ok());
        EXPECT_EQ(pushed.error(), "stereo input needs an even number of samples, got " + std::to_string(chunk));
        continue;
      }
      ASSERT_TRUE(pushed.ok());
      at += chunk;
    }
    ASSERT_EQ(at, frames.size());
    // 8000 samples make four blocks at 48000 Hz; at 44100 the converter's latency can leave fewer,
    // hence at least three.
    ASSERT_GE(blocks.size(), 3u);
    const auto& b = blocks.back();
    for (std::size_t i = 0; i < kBlockFrames; ++i) {
      ASSERT_NEAR(b.samples[2 * i], 0.5f, 0.02f) << rate << " frame " << i;
      ASSERT_NEAR(b.samples[2 * i + 1], -0.5f, 0.02f) << rate << " frame " << i;
    }
  }
}

// In each block frame k holds k*1e-3 in both channels. A 480-sample mono request reads half a
// block, and out[k] = k*1e-3*kDownmix.
TEST(Egress, ChunkingAndSilence) {
  Egress mono(48000, false);
  int drawn = 0;
  auto source = [&](std::vector<bool> silence) {
    return [&drawn, silence]() -> base::Result<AudioBlock, std::string> {
      AudioBlock b;
      // NOLINTNEXTLINE(bugprone-integer-division): pairs of equal samples
      for (std::size_t i = 0; i < kBlockSamples; ++i) b.samples[i] = float(i / 2) * 1e-3f;
      b.is_silent = silence[std::size_t(drawn) % silence.size()];
      ++drawn;
      return b;
    };
  };
  std::vector<float> out(480);
  // An empty request draws no block and reports silence, since no block contributed.
  EXPECT_TRUE(mono.pull(std::span<float>(out.data(), 0), source({false})).value());
  EXPECT_EQ(drawn, 0);
  EXPECT_FALSE(mono.pull(out, source({false})).value());
  EXPECT_EQ(drawn, 1);
  EXPECT_NEAR(out[479], 479e-3f * 1.4142135f, 1e-5f);
  EXPECT_FALSE(mono.pull(out, source({false})).value());
  // Frames 480 to 959 come from the buffered remainder, so out[0] holds frame 480.
  EXPECT_EQ(drawn, 1);  // the second half came from the remainder
  EXPECT_NEAR(out[0], 480e-3f * 1.4142135f, 1e-5f);

  Egress e(48000, true);
  drawn = 0;
  // 5760 samples are three stereo blocks; the pattern true, true, false leaves one non-silent
  // block, so the result is false.
  std::vector<float> big(std::size_t{1920} * 3);
  EXPECT_FALSE(e.pull(big, source({true, true, false})).value());
  EXPECT_TRUE(e.pull(big, source({true})).value());
  std::vector<float> odd(5);
  // Five samples are not whole stereo frames, so the request fails.
  EXPECT_FALSE(e.pull(odd, source({true})).ok());
}

TEST(Egress, BadRateFailsEveryRequest) {
  // A rate of 0 gives a ratio libsamplerate rejects, and its message is passed through unchanged.
  Egress e(0, false);
  std::vector<float> out(100);
  auto r = e.pull(out, [] { return base::Result<AudioBlock, std::string>(AudioBlock()); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SRC ratio outside [1/256, 256] range.");
}

}  // namespace
}  // namespace mirk::audio

namespace mirk::audio {
namespace {

// libsamplerate takes all input at once; nothing may stay stuck in the converter or pile up there.
TEST(Ingress, LargePushesYieldAllTheirBlocks) {
  // One second at 16000 Hz becomes 48000 frames, which is 50 blocks of 960. The first push is one
  // block short because of the converter's delay; the second yields all 50.
  Ingress in(16000, false);
  std::vector<float> second(16000, 0.1f);
  EXPECT_EQ(push_all(in, second).size(), 49u);  // one second, less the converter's latency
  EXPECT_EQ(push_all(in, second).size(), 50u);
}

TEST(Egress, SmallRequestsDoNotDrawExtraBlocks) {
  Egress e(44100, false);
  int drawn = 0;
  auto next = [&]() -> base::Result<AudioBlock, std::string> {
    ++drawn;
    return AudioBlock();
  };
  std::vector<float> out(100);
  // 441 requests of 100 samples make 44100 samples, which is one second, or 50 blocks at 48000 Hz.
  // The range allows for latency and partly used blocks.
  for (int i = 0; i < 441; ++i) ASSERT_TRUE(e.pull(out, next).ok());  // one second of output
  EXPECT_GE(drawn, 50);
  EXPECT_LE(drawn, 52);
}

}  // namespace
}  // namespace mirk::audio
