/*
 * Reorders timed audio packets into a queue of 20 ms slots ahead of a play head, and decides on
 * each 20 ms pop whether to play a packet, report a loss (perhaps with the next packet's payload)
 * or play silence. Slot i holds media time head_ + (i + 1) * 1800; push keeps that by placing,
 * rewinding or jumping the window, and pop advances head_ one block before taking the front slot.
 * With a log directory, each pop writes one JSON line of the pushes since the previous pop.
 */
#include "mirk/audio/jitter.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "mirk/audio/block.hpp"

namespace mirk::audio {

namespace {

constexpr std::int32_t kTicks = static_cast<std::int32_t>(kBlockTicks);

// Wrapping arithmetic on the signed 32-bit media clock, done on unsigned values.
std::int32_t wrap_add(std::int32_t a, std::int64_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(static_cast<std::uint64_t>(b)));
}
std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// An unset or non-UTF-8 JORV_JITTER_LOG leaves the buffer without a log.
std::optional<std::string> log_directory_from_env() {
  const char* value = std::getenv("JORV_JITTER_LOG");
  if (value == nullptr || !base::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Relaxed order is enough: the counter only has to hand out distinct log file numbers.
std::atomic<std::uint64_t> next_number{1};

}  // namespace

struct JitterBuffer::Log {
  std::string directory;
  int fd = -1;
  std::vector<JitterPacket> pending;
  std::uint32_t last_ssrc = 0;

  ~Log() {
    if (fd >= 0) ::close(fd);
  }
};

JitterBuffer::JitterBuffer() : JitterBuffer(log_directory_from_env()) {}

JitterBuffer::JitterBuffer(std::optional<std::string> log_directory)
    : number_(next_number.fetch_add(1, std::memory_order_relaxed)) {
  if (log_directory) {
    log_ = std::make_unique<Log>();
    log_->directory = std::move(*log_directory);
  }
}

JitterBuffer::~JitterBuffer() = default;

// Blocks of depth: 2 plus ceil(RTT seconds * 180) / 1800 rounded down, so an RTT of 0 or 1 s gives
// 2 and 10 s gives 3; never below 2.
std::int32_t JitterBuffer::target_depth() const {
  double r = static_cast<double>(rtt_secs_) + static_cast<double>(rtt_nanos_) / 1e9;
  double ticks = std::ceil(std::max(r * 1800.0 * 0.1, 0.0));
  // Saturating conversion: the hint comes from outside and may be absurd.
  std::int64_t t = ticks >= 2147483647.0 ? std::int64_t{2147483647} : static_cast<std::int64_t>(ticks);
  return static_cast<std::int32_t>((t + 3600) / 1800);
}

void JitterBuffer::store(std::size_t index, JitterPacket packet) {
  while (slots_.size() <= index) slots_.emplace_back();
  slots_[index] = std::move(packet);
}

void JitterBuffer::push(JitterPacket packet) {
  rtt_secs_ = packet.rtt_secs;
  rtt_nanos_ = packet.rtt_nanos;
  ++stats_.packets_seen;
  if (log_) {
    log_->last_ssrc = packet.ssrc_id;
    log_->pending.push_back(packet);
  }
  const std::int32_t t = packet.time_point;
  const std::int64_t depth = target_depth();
  // After silence with nothing queued, the window re-anchors so this packet lands in slot depth -
  // 1, and forgetting last_played_ lets earlier times in again.
  if (slots_.empty() && silence_ticks_ >= kSilenceTicks) {
    last_played_.reset();
    head_ = wrap_add(t, -depth * kTicks);
  }
  const std::int32_t d = wrap_sub(t, head_);
  const std::int32_t q = d / kTicks;
  // Times off the 1800-tick grid of the head map to no slot; truncating remainder keeps the test
  // right for negative d.
  if (d % kTicks != 0) {
    ++stats_.packets_invalid;
    return;
  }
  if (d < kTicks) {  // at or before the head: late
    // Prepending 1 - q empty slots puts t in slot 0: with t equal to head_ (q = 0), one slot is
    // added and head_ moves back one block.
    const std::int64_t would_hold = static_cast<std::int64_t>(slots_.size()) + 1 - q;
    if (would_hold > static_cast<std::int64_t>(kMaxSlots) || (last_played_ && t <= *last_played_)) {
      ++stats_.packets_too_late;
      return;
    }
    for (std::int32_t i = 0; i < 1 - q; ++i) slots_.emplace_front();
    head_ = wrap_add(head_, (static_cast<std::int64_t>(q) - 1) * kTicks);
    ++stats_.rewinds;
    slots_[0] = std::move(packet);
    return;
  }
  // Inside the window the packet goes to slot q - 1, padded with empty slots; a filled slot keeps
  // its first packet.
  if (q <= static_cast<std::int32_t>(kMaxSlots)) {
    const auto index = static_cast<std::size_t>(q - 1);
    if (index < slots_.size() && slots_[index].has_value()) {
      ++stats_.packets_repeated;
      return;
    }
    store(index, std::move(packet));
    return;
  }
  // Far ahead: jump forward so that the packet lands in the last slot of the window.
  const std::size_t k = std::min(static_cast<std::size_t>(q) - kMaxSlots, slots_.size());
  // Up to q - kMaxSlots front slots go, empty ones counted in packets_dropped too, then leading
  // empty slots (g); head_ moves q - kMaxSlots + g blocks, so kept slots keep their times and t
  // lands in slot kMaxSlots - 1 - g.
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(k));
  stats_.packets_dropped += static_cast<std::uint32_t>(k);
  std::size_t g = 0;
  while (!slots_.empty() && !slots_.front().has_value()) {
    slots_.pop_front();
    ++g;
  }
  head_ = wrap_add(head_, (static_cast<std::int64_t>(q) - static_cast<std::int64_t>(kMaxSlots) + static_cast<std::int64_t>(g)) * kTicks);
  ++stats_.packets_too_early;
  store(kMaxSlots - 1 - g, std::move(packet));
}

JitterPop JitterBuffer::pop() {
  JitterPop result;
  const std::size_t n = slots_.size();
  const auto depth = static_cast<std::size_t>(std::max(target_depth(), 0));
  // Over three blocks above target an empty front slot is skipped; a packet is skipped only above
  // five, at least 5 blocks of head time after the previous such skip.
  if (n > depth + 3) {
    if (!slots_.front().has_value()) {
      slots_.pop_front();
      head_ = wrap_add(head_, kTicks);
      ++stats_.audio_silence_accelerated;
    } else if (n > depth + 5 && (!last_voice_drop_ || wrap_sub(head_, *last_voice_drop_) >= 5 * kTicks)) {
      // A packet skipped here never sets last_sequence_, so the next played packet counts it in
      // packets_lost.
      slots_.pop_front();
      head_ = wrap_add(head_, kTicks);
      last_voice_drop_ = head_;
      ++stats_.audio_voice_accelerated;
      result.accelerated = true;
    }
  }
  // head_ now names the slot being played, which is why the front packet's time must equal it.
  head_ = wrap_add(head_, kTicks);
  if (log_) write_log_line();

  if (!slots_.empty()) {
    std::optional<JitterPacket> slot = std::move(slots_.front());
    slots_.pop_front();
    if (slot) {
      if (slot->time_point != head_)
        base::panic("expected entry to be " + std::to_string(head_) + " but was " + std::to_string(slot->time_point));
      last_played_ = slot->time_point;
      silence_ticks_ = 0;
      ++stats_.packets_processed;
      talking_ = !slot->is_end_of_spurt;
      const std::int32_t s = slot->sequence_number;
      if (last_sequence_) {
        // The gap in sequence numbers counts as lost: last 10, now 13 adds 2; repeats or backward
        // numbers add nothing.
        const std::int64_t diff = static_cast<std::int64_t>(s) - *last_sequence_;
        // Counted only when the difference and the difference minus one fit a signed 32-bit value.
        if (diff - 1 >= std::numeric_limits<std::int32_t>::min() && diff <= std::numeric_limits<std::int32_t>::max() &&
            diff - 1 > 0)
          stats_.packets_lost += static_cast<std::uint32_t>(diff - 1);
      }
      last_sequence_ = s;
      ++stats_.audio_voice;
      result.outcome = JitterPop::Outcome::Packet;
      result.payload = std::move(slot->payload);
      return result;
    }
  }
  // No packet for this slot. The counter stops growing once it is past the threshold.
  if (silence_ticks_ <= kSilenceTicks) silence_ticks_ += kTicks;
  // Past the threshold a gap is silence and ends talking; push then re-anchors on the next packet
  // if nothing is queued.
  if (silence_ticks_ > kSilenceTicks) {
    talking_ = false;
    ++stats_.audio_silence;
    result.outcome = JitterPop::Outcome::Silence;
    return result;
  }
  if (talking_) {
    // The next slot's payload is copied, not moved, because that packet still plays on the
    // following pop.
    if (!slots_.empty() && slots_.front().has_value()) result.payload = slots_.front()->payload;
    ++stats_.audio_lost;
    if (result.payload) ++stats_.audio_lost_fec;
    result.outcome = JitterPop::Outcome::Lost;
    return result;
  }
  // After an end-of-spurt packet a gap is silence, not loss.
  ++stats_.audio_silence;
  result.outcome = JitterPop::Outcome::Silence;
  return result;
}

void JitterBuffer::write_log_line() {
  namespace json = base::json;
  Log& log = *log_;
  // Opened on the first logged pop as directory/jitter_<number>_<unix seconds>.json; on failure
  // the pending pushes are discarded and the next pop tries again.
  if (log.fd < 0) {
    timespec ts{};
    const bool clock_ok = clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0;
    if (clock_ok) {
      std::string path = log.directory;
      if (!path.empty() && path.back() != '/') path += '/';
      path += "jitter_" + std::to_string(number_) + "_" + std::to_string(ts.tv_sec) + ".json";
      log.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (log.fd < 0) {
      log.pending.clear();
      return;
    }
  }
  // Each line holds the head time, the wall time and every push since the previous pop, with
  // payloads in standard base64 and an absent qos as null.
  std::string line = "{\"time\":" + std::to_string(head_) + ",\"timestamp\":" + json::format_f64(unix_seconds()) +
                     ",\"pushes\":[";
  bool first = true;
  for (const auto& p : log.pending) {
    if (!first) line += ',';
    first = false;
    line += "{\"ssrc_id\":" + std::to_string(p.ssrc_id) + ",\"sequence_number\":" + std::to_string(p.sequence_number) +
            ",\"time_point\":" + std::to_string(p.time_point) + ",\"payload\":\"";
    if (p.payload) line += base::base64::encode(*p.payload, base::base64::Alphabet::Standard);
    line += "\",\"is_end_of_spurt\":";
    line += p.is_end_of_spurt ? "true" : "false";
    line += ",\"full_rtt_hint\":{\"secs\":" + std::to_string(p.rtt_secs) + ",\"nanos\":" + std::to_string(p.rtt_nanos) +
            "},\"qos\":";
    if (p.qos) {
      json::Array a;
      for (double v : *p.qos) a.emplace_back(v);
      line += json::to_string(json::Value(std::move(a)));
    } else {
      line += "null";
    }
    line += '}';
  }
  line += "]}\n";
  log.pending.clear();
  // One write per line, so concurrent readers never see half a line; a failed write loses the line.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t w = ::write(log.fd, line.data() + done, line.size() - done);
    // Interrupted writes retry and short writes resume; any other error or a zero-byte write
    // abandons the rest of the line.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

}  // namespace mirk::audio
