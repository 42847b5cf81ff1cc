/*
 * Drives JitterBuffer through scripted push and pop scenarios and through targeted cases, checking
 * each pop's outcome, payload tag and acceleration flag, and the JitterStats counters. Packets
 * come from `packet`, whose payload starts with a tag byte that the checks read back. `run`
 * replays one Scenario on a fresh buffer without a log and compares the whole stats struct.
 * Timestamps are written as 1800-tick blocks after a base and summed in unsigned arithmetic, so
 * bases near the signed limit wrap. Two tests check log files in a temporary directory, and a
 * seeded random run checks the window bound and the outcome counts.
 */
#include "mirk/audio/jitter.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"

namespace mirk::audio {
namespace {

using Outcome = JitterPop::Outcome;

// The three-byte payload starts with `tag`, so a pop can be matched to the push that made it. The
// other fields keep JitterPacket's defaults, including the 100 ms round-trip hint.
JitterPacket packet(std::int32_t ts, std::int32_t seq, bool end = false, std::uint8_t tag = 0) {
  JitterPacket p;
  p.time_point = ts;
  p.sequence_number = seq;
  p.payload = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{tag, 1, 2});
  p.is_end_of_spurt = end;
  return p;
}

// 255 stands for a pop without payload. `run` checks whether a payload is present before it calls
// this, and it expects -1 when there is none.
std::uint8_t tag_of(const JitterPop& pop) { return pop.payload ? (*pop.payload)[0] : 255; }

// One step of a scenario: push a packet, or pop and check the outcome (and the payload's tag).
struct Step {
  enum { Push, Pop } op;
  std::int32_t ts_blocks;  // Push: timestamp in blocks after the base
  std::int32_t seq;
  bool end;
  Outcome outcome;  // Pop
  int tag;          // Pop: expected payload tag, or -1 for none
  bool accelerated;
};
// A push carries no expected outcome. `run` derives its tag from the sequence number, not from the
// Step.
Step push(std::int32_t blocks, std::int32_t seq, bool end = false) { return {Step::Push, blocks, seq, end, {}, 0, false}; }
// A pop ignores the block, sequence and end fields.
Step pop(Outcome o, int tag = -1, bool acc = false) { return {Step::Pop, 0, 0, false, o, tag, acc}; }

struct Scenario {
  const char* name;
  std::int32_t base;
  std::vector<Step> steps;
  JitterStats expect;
};

// Fields that are not listed stay zero. Each scenario therefore also asserts that every counter it
// leaves out did not move.
JitterStats stats(std::initializer_list<std::pair<std::uint32_t JitterStats::*, std::uint32_t>> fields) {
  JitterStats s;
  for (auto [f, v] : fields) s.*f = v;
  return s;
}

void run(const Scenario& sc) {
  // Constructed without a log directory, so JORV_JITTER_LOG has no effect on these scenarios.
  JitterBuffer jb(std::nullopt);
  int i = 0;
  for (const auto& st : sc.steps) {
    if (st.op == Step::Push) {
      // Summed as unsigned so that the timestamp wraps instead of overflowing a signed int. For
      // example, base 2147480048 plus 2 blocks gives 2147483648, which becomes -2147483648.
      auto ts = static_cast<std::int32_t>(static_cast<std::uint32_t>(sc.base) + static_cast<std::uint32_t>(st.ts_blocks) * 1800u);
      // The tag is the low byte of the sequence number, so sequence -1 comes back as tag 255.
      jb.push(packet(ts, st.seq, st.end, static_cast<std::uint8_t>(st.seq)));
    } else {
      auto r = jb.pop();
      EXPECT_EQ(r.outcome, st.outcome) << sc.name << " step " << i;
      EXPECT_EQ(r.payload ? int(tag_of(r)) : -1, st.tag) << sc.name << " step " << i;
      EXPECT_EQ(r.accelerated, st.accelerated) << sc.name << " step " << i;
    }
    ++i;
  }
  const auto& s = jb.stats();
  // The defaulted == compares all fifteen counters. The message prints each one, so a failing
  // scenario shows which counter differs.
  EXPECT_EQ(s, sc.expect) << sc.name << ": seen " << s.packets_seen << " invalid " << s.packets_invalid << " late "
                          << s.packets_too_late << " early " << s.packets_too_early << " repeated " << s.packets_repeated
                          << " dropped " << s.packets_dropped << " processed " << s.packets_processed << " lost "
                          << s.packets_lost << " rewinds " << s.rewinds << " voice " << s.audio_voice << " voice_acc "
                          << s.audio_voice_accelerated << " silence " << s.audio_silence << " silence_acc "
                          << s.audio_silence_accelerated << " alost " << s.audio_lost << " fec " << s.audio_lost_fec;
}

using S = JitterStats;

TEST(JitterBuffer, Scenarios) {
  const Scenario scenarios[] = {
      {"in order: first packet lands two slots deep", 1000,
       {push(0, 10), pop(Outcome::Silence), pop(Outcome::Packet, 10), push(1, 11), push(2, 12, true),
        pop(Outcome::Packet, 11), pop(Outcome::Packet, 12), pop(Outcome::Silence)},
       stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::audio_voice, 3}, {&S::audio_silence, 2}})},
      {"reordered packets play in timestamp order", 0,
       {push(0, 1), push(2, 3), push(1, 2), pop(Outcome::Silence), pop(Outcome::Packet, 1), pop(Outcome::Packet, 2),
        pop(Outcome::Packet, 3)},
       stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::audio_voice, 3}, {&S::audio_silence, 1}})},
      {"duplicate is counted and dropped", 0,
       {push(0, 1), push(0, 1), pop(Outcome::Silence), pop(Outcome::Packet, 1), pop(Outcome::Lost)},
       stats({{&S::packets_seen, 2}, {&S::packets_repeated, 1}, {&S::packets_processed, 1}, {&S::audio_voice, 1},
              {&S::audio_silence, 1}, {&S::audio_lost, 1}})},
      {"lost packet recovered from the next one", -7200,
       {push(0, 5), push(2, 7), pop(Outcome::Silence), pop(Outcome::Packet, 5), pop(Outcome::Lost, 7),
        pop(Outcome::Packet, 7)},
       stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::packets_lost, 1}, {&S::audio_voice, 2},
              {&S::audio_silence, 1}, {&S::audio_lost, 1}, {&S::audio_lost_fec, 1}})},
      {"too late after play, rewind before", 0,
       {push(0, 1), pop(Outcome::Silence), pop(Outcome::Packet, 1), push(0, 1), pop(Outcome::Lost),
        push(1, 2), pop(Outcome::Packet, 2)},
       stats({{&S::packets_seen, 3}, {&S::packets_too_late, 1}, {&S::rewinds, 1}, {&S::packets_processed, 2},
              {&S::audio_voice, 2}, {&S::audio_silence, 1}, {&S::audio_lost, 1}})},
      {"second packet for a filled slot is a repeat", 0,
       {push(0, 1), {Step::Push, 0, 2, false, {}, 0, false}, pop(Outcome::Silence), pop(Outcome::Packet, 1)},
       stats({{&S::packets_seen, 2}, {&S::packets_repeated, 1}, {&S::packets_processed, 1}, {&S::audio_voice, 1},
              {&S::audio_silence, 1}})},
      {"gap after end of spurt is silence, not loss", 0,
       {push(0, 1, true), pop(Outcome::Silence), pop(Outcome::Packet, 1), pop(Outcome::Silence), push(2, 2),
        pop(Outcome::Packet, 2)},
       stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::audio_voice, 2}, {&S::audio_silence, 2}})},
      {"sequence wraps from u32 max to 0 without loss", 0,
       {push(0, -1), push(1, 0), pop(Outcome::Silence), pop(Outcome::Packet, 255), pop(Outcome::Packet, 0)},
       stats({{&S::packets_seen, 2}, {&S::packets_processed, 2}, {&S::audio_voice, 2}, {&S::audio_silence, 1}})},
      {"timestamps wrap around 2^31", 2147483647 - 1800 * 2 + 1,
       {push(0, 1), push(1, 2), push(2, 3), pop(Outcome::Silence), pop(Outcome::Packet, 1), pop(Outcome::Packet, 2),
        pop(Outcome::Packet, 3)},
       stats({{&S::packets_seen, 3}, {&S::packets_processed, 3}, {&S::audio_voice, 3}, {&S::audio_silence, 1}})},
  };
  // Each scenario gets its own buffer, so head and counters never carry over from one scenario to
  // the next.
  for (const auto& sc : scenarios) run(sc);
}

TEST(JitterBuffer, MisalignedTimestampIsInvalid) {
  JitterBuffer jb(std::nullopt);
  jb.push(packet(0, 1));
  // 900 ticks is half a slot, so this timestamp fits no slot. The test expects it to be counted
  // invalid and the window to keep only the leading gap and packet 0.
  jb.push(packet(900, 2));
  EXPECT_EQ(jb.stats().packets_invalid, 1u);
  EXPECT_EQ(jb.size(), 2u);
}

TEST(JitterBuffer, AcceleratedPopsShrinkTheDelay) {
  JitterBuffer jb(std::nullopt);
  // Nine packets at once: the first lands in slot 1 behind a gap, so ten slots are held.
  for (int i = 0; i < 9; ++i) jb.push(packet(1800 * i, i, false, std::uint8_t(i)));
  ASSERT_EQ(jb.size(), 10u);
  // First pop drops the leading gap (not a voice drop) and plays packet 0.
  auto r = jb.pop();
  EXPECT_EQ(tag_of(r), 0);
  EXPECT_FALSE(r.accelerated);
  EXPECT_EQ(jb.stats().audio_silence_accelerated, 1u);
  // Eight slots held now (> T + 5): packet 1 is dropped, packet 2 played, the pop is accelerated.
  r = jb.pop();
  EXPECT_TRUE(r.accelerated);
  EXPECT_EQ(tag_of(r), 2);
  // Packets 9 to 19 keep the window deep enough that further voice drops can happen.
  for (int i = 9; i < 20; ++i) jb.push(packet(1800 * i, i, false, std::uint8_t(i)));
  // The next voice drop comes 9000 ticks later: on the fifth pop after the accelerated one.
  std::vector<bool> acc;
  for (int i = 0; i < 5; ++i) acc.push_back(jb.pop().accelerated);
  EXPECT_EQ(acc, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(jb.stats().audio_voice_accelerated, 2u);
  // Dropped voice packets count as lost sequence numbers too.
  EXPECT_EQ(jb.stats().packets_lost, 2u);
}

TEST(JitterBuffer, JumpForwardAndReanchorAfterSilence) {
  JitterBuffer jb(std::nullopt);
  jb.push(packet(0, 1));
  jb.push(packet(1800, 2));
  ASSERT_EQ(jb.size(), 3u);
  const std::int32_t head = jb.head();
  // 200 slots past head is beyond kMaxSlots, so the window has to slide. The expected head moves
  // by 100 slots, which puts the new packet in the last slot: new head + 1800 * 100 = old head +
  // 200 * 1800.
  jb.push(packet(head + 200 * 1800, 3, false, 3));
  EXPECT_EQ(jb.stats().packets_dropped, 3u);
  EXPECT_EQ(jb.stats().packets_too_early, 1u);
  EXPECT_EQ(jb.size(), 100u);
  EXPECT_EQ(jb.head(), head + 100 * 1800);
  // Leading gaps go one per pop while more than T + 3 slots are held.
  jb.pop();
  EXPECT_EQ(jb.stats().audio_silence_accelerated, 1u);
  // From 100 slots, one leading gap is discarded and one slot is released, which leaves 98.
  EXPECT_EQ(jb.size(), 98u);

  // Re-anchoring: after 200 ms without packets on an empty buffer, the next packet lands T slots deep.
  JitterBuffer jb2(std::nullopt);
  jb2.push(packet(0, 1, true));
  jb2.pop();
  jb2.pop();
  // The first two pops release the gap and the end-of-spurt packet. Ten more pops at 1800 ticks
  // each add up to 18000 ticks, which is kSilenceTicks.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(jb2.pop().outcome, Outcome::Silence);
  jb2.push(packet(5'000'000, 2));
  // Being 3600 ticks before the packet means two slots, so the packet sits at index 1: one silent
  // pop, then the packet.
  EXPECT_EQ(jb2.head(), 5'000'000 - 3600);
  EXPECT_EQ(jb2.pop().outcome, Outcome::Silence);
  EXPECT_EQ(jb2.pop().outcome, Outcome::Packet);
}

TEST(JitterBuffer, LossTurnsIntoSilenceAfter200ms) {
  JitterBuffer jb(std::nullopt);
  jb.push(packet(0, 1));
  jb.pop();
  jb.pop();
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 12; ++i) outcomes.push_back(jb.pop().outcome);
  // Ten lost slots add up to 18000 ticks, kSilenceTicks. After that the test expects the spurt to
  // have ended and the pops to be silent.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), Outcome::Lost), 10);
  EXPECT_EQ(outcomes.back(), Outcome::Silence);
  EXPECT_FALSE(jb.talking());
}

TEST(JitterBuffer, SilenceCounterDoesNotOverflow) {
  JitterBuffer jb(std::nullopt);
  // 2,000,000 pops move head by 3.6e9 ticks, which is past the signed 32-bit limit, so head wraps.
  // A packet one slot ahead of head must still not be counted as late.
  for (int i = 0; i < 2'000'000; ++i) jb.pop();  // about 11 hours of silence
  jb.push(packet(jb.head() + 1800, 1));
  EXPECT_EQ(jb.stats().packets_too_late, 0u);
}

TEST(JitterBuffer, LogWritesOneLinePerPopUniquePerBuffer) {
  char tmpl[] = "/tmp/jitterlogXXXXXX";
  // mkdtemp replaces the X characters and creates a new directory, so separate runs never share
  // log files.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  {
    JitterBuffer a(dir.string());
    JitterBuffer b(dir.string());
    a.push(packet(0, 7));
    a.pop();
    a.pop();
    a.pop();
    b.pop();
  }
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // Two buffers writing to one directory in the same second still get two files, because each name
  // carries the buffer's own number.
  ASSERT_EQ(files.size(), 2u);
  std::size_t total = 0;
  for (auto& f : files) {
    EXPECT_EQ(f.filename().string().rfind("jitter_", 0), 0u);
    std::ifstream in(f);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    total += lines.size();
    // Only `a` popped three times, so the three-line file is a's. The single line from `b` is only
    // counted.
    if (lines.size() == 3) {
      EXPECT_NE(lines[0].find(R"("pushes":[{"ssrc_id":0,"sequence_number":7,"time_point":0,"payload":"AAEC","is_end_of_spurt":false,"full_rtt_hint":{"secs":0,"nanos":100000000},"qos":null}]})"),
                std::string::npos)
          << lines[0];
      EXPECT_EQ(lines[0].rfind(R"({"time":-1800,"timestamp":)", 0), 0u) << lines[0];
      // No push happened between the first and the second pop, so the second line's list is empty.
      EXPECT_NE(lines[1].find(R"("pushes":[]})"), std::string::npos);
    }
  }
  // One line per pop: three lines from `a` and one from `b`.
  EXPECT_EQ(total, 4u);
  std::filesystem::remove_all(dir);
}

TEST(JitterBuffer, LogRefusesSymlinkAndKeepsRunning) {
  char tmpl[] = "/tmp/jitterlogXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  JitterBuffer jb(dir.string());
  // Plant a symlink where the file will be created.
  auto target = dir / "victim";
  { std::ofstream(target) << "keep"; }
  // The name follows the format given in the header, using the current second. The link therefore
  // only collides with the log file if the log is opened within this same second.
  auto name = "jitter_" + std::to_string(jb.number()) + "_" + std::to_string(time(nullptr)) + ".json";
  std::filesystem::create_symlink(target, dir / name);
  jb.push(packet(0, 1));
  jb.pop();
  // Reading the target checks that nothing was written through the link.
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  // Either the open was refused (same second) or a new file was made (next second): never written through.
  EXPECT_EQ(content, "keep");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirk::audio

namespace mirk::audio {
namespace {

// Arbitrary arrival orders, duplicates, stale and far-future timestamps: the slot layout invariant holds
// (pop never panics), the window stays bounded and every pop yields exactly one outcome.
TEST(JitterBuffer, RandomTrafficKeepsTheSlotLayout) {
  // A linear congruential generator with a fixed seed, so every run sees the same traffic. It
  // returns the upper bits of the state.
  std::uint64_t state = 12345;
  auto rnd = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  for (int round = 0; round < 20; ++round) {
    JitterBuffer jb(std::nullopt);
    std::uint32_t base = rnd();
    std::uint32_t clock = base;
    for (int i = 0; i < 5000; ++i) {
      // About 45 steps in 100 push and the rest pop. Values of r below 4 also replace the
      // timestamp in the special cases below.
      const std::uint32_t r = rnd() % 100;
      if (r < 45) {
        // Ordinary arrivals land within four slots on either side of the current clock.
        std::int32_t jitter = static_cast<std::int32_t>(rnd() % 9) - 4;
        std::uint32_t ts = clock + static_cast<std::uint32_t>(jitter) * 1800u;
        if (r < 2) ts = rnd();                       // anything at all
        if (r == 2) ts = clock + 150u * 1800u;        // far ahead
        if (r == 3) ts = clock - 120u * 1800u;        // far behind
        // Sequence numbers are random, and about one push in ten ends a spurt.
        JitterPacket p = packet(static_cast<std::int32_t>(ts), static_cast<std::int32_t>(rnd()), rnd() % 10 == 0);
        ASSERT_NO_THROW(jb.push(std::move(p)));
      } else {
        clock += 1800;
        ASSERT_NO_THROW(jb.pop());
      }
      // The window never grows beyond kMaxSlots, whatever the timestamps.
      ASSERT_LE(jb.size(), 100u);
    }
    const auto& s = jb.stats();
    // Every step that is not a push is a pop, and each pop must count as exactly one of voice,
    // silence or lost. The three counters therefore sum to 5000 minus the number of pushes.
    EXPECT_EQ(s.audio_voice + s.audio_silence + s.audio_lost, 5000u - s.packets_seen);
  }
}

}  // namespace
}  // namespace mirk::audio
