/*
 * Turns the caller's samples into voice datagrams for one local peer. push cuts samples into
 * blocks through the ingress and queues them. pop runs queued blocks through the effect pipeline
 * and drops silence after the first silent block of a spurt. It then Opus-encodes the chosen block
 * and writes it, with the peer id and channel positions, into the caller's buffer. When no block
 * goes out, pop writes a position-only datagram if the positions changed or the periodic update is
 * due; a nonzero interval replaces change-driven updates with timed ones.
 */
#include "mirk/audio/pipeline/encoder.hpp"

#include <opus.h>

#include <algorithm>

#include "brenn/common/datagram/datagram.hpp"

namespace mirk::audio {

using base::Err;
using brenn::common::Position;
namespace datagram = brenn::common::datagram;
namespace json = base::json;

namespace {

// Intervals beyond this many milliseconds (about 31 years) are treated as this long, so that the deadline
// arithmetic cannot overflow.
constexpr std::uint64_t kMaxIntervalMs = 1'000'000'000'000ull;

}  // namespace

// The codec is created before the rate is checked, so when both are wrong the Opus error is the
// one reported.
base::Result<AudioEncoder, EncoderError> AudioEncoder::create(std::uint32_t peer_id, const AudioEncoderConfig& config) {
  // The codec's settings are libopus's to judge: it refuses what it cannot use with its own text and adjusts
  // the rest (bitrates below 500 are raised, those beyond its per-channel ceiling lowered, and the values
  // that read as -1 and -1000 in 32 signed bits are its "max" and "auto"). The sample rate is ours: the
  // resampler cannot convert outside its range.
  auto codec = OpusCodecEncoder::create({config.application_voip, config.bitrate_bps, config.packet_loss_perc});
  if (!codec.ok()) return Err{EncoderError{EncoderError::Kind::Opus, codec.error().display()}};
  if (auto e = sample_rate_error("sample_rate", config.sample_rate))
    return Err{EncoderError{EncoderError::Kind::Setting, std::move(*e)}};
  return AudioEncoder(std::move(codec).value(), config, peer_id);
}

AudioEncoder::AudioEncoder(OpusCodecEncoder codec, const AudioEncoderConfig& config, std::uint32_t peer_id)
    : ingress_(config.sample_rate, config.stereo), codec_(std::move(codec)), peer_id_(peer_id) {
  // A sender starts with one position, channel 0 unset, so every datagram carries a position list.
  positions_.push_back(Position::unset(0));
  // An interval of zero turns periodic updates off. Otherwise the first deadline is the
  // construction time, so the first pop with queued audio is already due.
  if (config.position_update_interval_ms != 0) {
    const std::uint64_t ms = std::min(config.position_update_interval_ms, kMaxIntervalMs);
    interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    deadline_ = Clock::now();
  }
}

base::Result<base::Unit, EncoderError> AudioEncoder::push(std::span<const float> samples) {
  // Each block the ingress completes is appended to the queue; a failure is reported as an Input
  // error.
  auto pushed = ingress_.push_all(samples, [this](AudioBlock block) { queue_.push_back(std::move(block)); });
  if (!pushed.ok()) return Err{EncoderError{EncoderError::Kind::Input, std::move(pushed).error()}};
  return base::Unit{};
}

base::Result<std::optional<std::size_t>, EncoderError> AudioEncoder::pop(std::span<std::uint8_t> out) {
  // An empty queue returns before the clock is read, so neither periodic nor changed positions go
  // out while no audio is queued.
  if (queue_.empty()) return std::optional<std::size_t>();
  datagram::DatagramHeader header;
  header.peer_id = peer_id_;
  for (const auto& p : positions_) header.push(p);

  std::optional<AudioBlock> chosen;
  // Takes queued blocks until one is worth sending. Example: with a queue of [voice, silent,
  // silent], pop 1 sends the voice block and pop 2 sends the first silent block, which ends the
  // spurt. Pop 3 uses up the last silent block and chooses nothing.
  while (!chosen && !queue_.empty()) {
    AudioBlock block = std::move(queue_.front());
    queue_.pop_front();
    auto processed = pipeline_.process(std::move(block));
    if (!processed.ok()) return Err{EncoderError{EncoderError::Kind::Pipeline, processed.error().display()}};
    auto& slot = processed.value();
    if (!slot) continue;  // kept back by an effect; the timestamp does not advance
    // The timestamp advances for every block the pipeline returns, sent or not, so a dropped
    // silent block still moves time forward.
    codec_.timestamp += kBlockTicks;
    if (!slot->is_silent) {
      codec_.is_silent = false;
      chosen = std::move(slot);
    } else if (!codec_.is_silent) {
      codec_.is_silent = true;  // the first silent block ends the talk spurt and is sent
      chosen = std::move(slot);
    }
  }

  std::optional<EncodedPacket> packet;
  if (chosen) {
    auto encoded = codec_.encode(std::move(*chosen));
    if (!encoded.ok()) return Err{EncoderError{EncoderError::Kind::Opus, encoded.error().display()}};
    packet = encoded.value();
  }

  const auto now = Clock::now();
  bool due = false;
  // Example with a 100 ms interval and a deadline at 0: a pop at 50 ms moves the deadline to 100.
  // A pop at 350 ms would move it to 100, which is still behind, so it resets to 450 and a stalled
  // caller gets one update rather than a burst.
  if (interval_ && now > *deadline_) {
    *deadline_ += *interval_;
    if (*deadline_ < now) *deadline_ = now + *interval_;
    // A due update carries the positions anyway, so any pending change is cleared with it.
    positions_changed_ = false;
    due = true;
  }
  if (!due) {
    // The change flag is consumed here even when a voice packet goes out, since its header carries
    // the positions too.
    const bool changed = positions_changed_;
    positions_changed_ = false;
    if (!packet && !changed) return std::optional<std::size_t>();
  }

  // A chosen block goes out as a voice datagram; otherwise only the header is written, as a
  // position update.
  datagram::Sink sink(out);
  base::Result<std::size_t, datagram::DatagramEncodeError> written =
      packet ? datagram::encode_voice_datagram(
                   datagram::Voice{header, datagram::VoiceFrame{packet->payload, packet->sequence_number,
                                                                packet->timestamp, 0, packet->is_silent}},
                   sink)
             : datagram::encode_voice_datagram(datagram::PositionUpdate{header}, sink);
  if (!written.ok())
    return Err{EncoderError{EncoderError::Kind::DatagramWrite, "failed to encode packet; " + written.error().display()}};
  return std::optional<std::size_t>(written.value());
}

base::Result<base::Unit, EncoderError> AudioEncoder::set_position(const Position& position) {
  // Positions stay sorted by channel. An existing channel is overwritten in place, and only a new
  // channel counts against kMaxPositions.
  auto it = std::lower_bound(positions_.begin(), positions_.end(), position.channel,
                             [](const Position& p, std::uint8_t c) { return p.channel < c; });
  if (it != positions_.end() && it->channel == position.channel) {
    *it = position;
  } else {
    if (positions_.size() >= kMaxPositions)
      return Err{EncoderError{EncoderError::Kind::PositionLimit,
                              "position limit reached (" + std::to_string(kMaxPositions) + ")"}};
    positions_.insert(it, position);
  }
  // With periodic updates on, the next timed update carries the change, so no flag is set.
  if (!interval_) positions_changed_ = true;
  return base::Unit{};
}

void AudioEncoder::clear_position(std::uint8_t channel) {
  auto it = std::lower_bound(positions_.begin(), positions_.end(), channel,
                             [](const Position& p, std::uint8_t c) { return p.channel < c; });
  // Clearing an absent channel still marks the positions as changed when no interval is set.
  if (it != positions_.end() && it->channel == channel) positions_.erase(it);
  if (!interval_) positions_changed_ = true;
}

json::Value AudioEncoder::dump() const {
  json::Object out;
  out["sample_rate"] = sample_rate();
  out["stereo"] = stereo();
  // The size counts samples: the number of entries times kBlockSamples.
  out["queue"] = json::Object{{"entries", json::Value(static_cast<std::uint64_t>(queue_.size()))},
                              {"size", json::Value(static_cast<std::uint64_t>(queue_.size() * kBlockSamples))}};
  out["encoder"] = codec_.dump();
  out["pipeline"] = pipeline_.dump();
  return out;
}

}  // namespace mirk::audio
