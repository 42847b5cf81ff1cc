// JitterBuffer: reorders and paces the voice packets of one remote peer.
//
// Packets are keyed by their 90 kHz timestamps: slot i holds the packet whose timestamp is head + 1800 *
// (i + 1), so every pop releases the next 20 ms whether a packet arrived for it or not. Timestamps and
// sequence numbers are signed 32-bit values with wrapping arithmetic (done on unsigned types).
//
// With JORV_JITTER_LOG naming a directory, every pop appends one JSON line (the slot, the wall clock and
// the packets pushed since the previous line) to "jitter_<n>_<secs>.json" there, where n is the buffer's own
// process-wide number.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirk::audio {

using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

struct JitterPacket {
  std::uint32_t ssrc_id = 0;
  std::int32_t sequence_number = 0;
  std::int32_t time_point = 0;
  Payload payload;
  bool is_end_of_spurt = false;
  std::uint64_t rtt_secs = 0;  // full round-trip-time hint
  std::uint32_t rtt_nanos = 100'000'000;
  std::optional<std::vector<double>> qos;
};

struct JitterStats {
  std::uint32_t packets_seen = 0;
  std::uint32_t packets_invalid = 0;
  std::uint32_t packets_too_late = 0;
  std::uint32_t packets_too_early = 0;
  std::uint32_t packets_repeated = 0;
  std::uint32_t packets_dropped = 0;
  std::uint32_t packets_processed = 0;
  std::uint32_t packets_lost = 0;
  std::uint32_t rewinds = 0;
  std::uint32_t audio_voice = 0;
  std::uint32_t audio_voice_accelerated = 0;
  std::uint32_t audio_silence = 0;
  std::uint32_t audio_silence_accelerated = 0;
  std::uint32_t audio_lost = 0;
  std::uint32_t audio_lost_fec = 0;

  friend bool operator==(const JitterStats&, const JitterStats&) = default;
};

struct JitterPop {
  enum class Outcome : std::uint8_t { Packet, Silence, Lost };
  Outcome outcome = Outcome::Silence;
  Payload payload;  // Packet: its payload; Lost: the next packet's payload for recovery, when there is one
  bool accelerated = false;  // this pop dropped a voice packet before releasing its slot
};

class JitterBuffer {
 public:
  static constexpr std::int32_t kSilenceTicks = 18000;  // 200 ms without a packet ends a talk spurt
  static constexpr std::size_t kMaxSlots = 100;

  // Reads JORV_JITTER_LOG.
  JitterBuffer();
  // With an explicit log directory (none: no log).
  explicit JitterBuffer(std::optional<std::string> log_directory);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  void push(JitterPacket packet);
  JitterPop pop();

  std::int32_t head() const { return head_; }
  std::optional<std::int32_t> last_sequence() const { return last_sequence_; }
  bool talking() const { return talking_; }
  const JitterStats& stats() const { return stats_; }
  std::size_t size() const { return slots_.size(); }
  // Target depth in slots, from the round-trip hint.
  std::int32_t target_depth() const;
  // The process-wide number of this buffer, the first field of its log file name.
  std::uint64_t number() const { return number_; }

 private:
  struct Log;
  void store(std::size_t index, JitterPacket packet);
  void write_log_line();

  std::deque<std::optional<JitterPacket>> slots_;
  std::int32_t head_ = 0;
  std::optional<std::int32_t> last_played_;
  std::optional<std::int32_t> last_sequence_;
  std::optional<std::int32_t> last_voice_drop_;
  std::uint64_t rtt_secs_ = 0;
  std::uint32_t rtt_nanos_ = 100'000'000;
  JitterStats stats_;
  std::int32_t silence_ticks_ = kSilenceTicks;
  bool talking_ = false;
  std::uint64_t number_;
  std::unique_ptr<Log> log_;
};

}  // namespace mirk::audio
