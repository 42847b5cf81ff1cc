/*
 * Turns one remote peer's datagrams into audio in the caller's format. push parses a datagram,
 * records the sender's peer id and channel positions, and files any voice frame in the Opus
 * decoder's jitter buffer. pop asks the Egress to fill the caller's buffer, and the Egress pulls
 * blocks produced by decoding one jitter slot at a time and running each through the effect
 * pipeline. Errors from every stage come back as DecoderError, and decode failures are prefixed as
 * packet decode failures.
 */
#include "mirk/audio/pipeline/decoder.hpp"

#include <algorithm>
#include <variant>

#include "brenn/common/datagram/datagram.hpp"

namespace mirk::audio {

using base::Err;
using brenn::common::Position;
namespace datagram = brenn::common::datagram;
namespace json = base::json;

// The rate is validated before the codec is made, so a bad rate is reported as a Setting error and
// no codec is created. The codec is created without a jitter-log argument.
base::Result<AudioDecoder, DecoderError> AudioDecoder::create(std::uint32_t sample_rate, bool stereo) {
  if (auto e = sample_rate_error("sample_rate", sample_rate)) return Err{DecoderError{DecoderError::Kind::Setting, *e}};
  auto codec = OpusCodecDecoder::create();
  if (!codec.ok()) return Err{DecoderError{DecoderError::Kind::Opus, codec.error().display()}};
  return AudioDecoder(std::move(codec).value(), sample_rate, stereo);
}

// Same checks in the same order as the other overload; the jitter-log directory is passed on to
// the codec.
base::Result<AudioDecoder, DecoderError> AudioDecoder::create(std::uint32_t sample_rate, bool stereo,
                                                              std::optional<std::string> jitter_log) {
  if (auto e = sample_rate_error("sample_rate", sample_rate)) return Err{DecoderError{DecoderError::Kind::Setting, *e}};
  auto codec = OpusCodecDecoder::create(std::move(jitter_log));
  if (!codec.ok()) return Err{DecoderError{DecoderError::Kind::Opus, codec.error().display()}};
  return AudioDecoder(std::move(codec).value(), sample_rate, stereo);
}

AudioDecoder::AudioDecoder(OpusCodecDecoder codec, std::uint32_t sample_rate, bool stereo)
    : codec_(std::move(codec)), egress_(sample_rate, stereo) {}

// Returns true only when the sender's position list differs from the stored one, in length or in
// any element.
base::Result<bool, DecoderError> AudioDecoder::push(std::span<const std::uint8_t> bytes) {
  const auto body = datagram::after_voice_prefix(bytes);
  if (!body) {
    // Say what was expected: the usual cause is bytes that never came from a room's datagram stream.
    static constexpr char kHex[] = "0123456789abcdef";
    // Example: an empty span gives "no bytes", and a first byte of 0x41 gives "first byte 0x41",
    // high nibble first, then low.
    std::string got = bytes.empty() ? std::string("no bytes")
                                    : std::string("first byte 0x") + kHex[bytes[0] >> 4] + kHex[bytes[0] & 0xf];
    return Err{
        DecoderError::decode("h3 frame id must be zero (expected a voice datagram as the room delivers it, "
                             "starting with the session prefix byte 0x00; got " +
                             got + ")")};
  }
  auto decoded = datagram::decode_datagram(*body);
  if (!decoded.ok()) return Err{DecoderError::decode(decoded.error().display())};
  const datagram::DatagramHeader* header = nullptr;
  const datagram::VoiceFrame* frame = nullptr;
  auto& d = decoded.value();
  // Socket datagrams are refused. Unknown kinds are skipped without touching the stored peer id or
  // positions, and they report no change.
  if (std::holds_alternative<datagram::Socket>(d)) return Err{DecoderError::decode("not a media datagram")};
  if (std::holds_alternative<datagram::Unknown>(d)) return false;
  if (auto* update = std::get_if<datagram::PositionUpdate>(&d)) header = &update->header;
  if (auto* voice = std::get_if<datagram::Voice>(&d)) {
    header = &voice->header;
    frame = &voice->frame;
  }
  // The comparison runs before the assignment so that changed is measured against the previous
  // datagram. A position update without voice still replaces the peer id and positions.
  auto incoming = header->positions();
  const bool changed = incoming.size() != positions_.size() || !std::equal(incoming.begin(), incoming.end(), positions_.begin());
  peer_id_ = header->peer_id;
  positions_.assign(incoming.begin(), incoming.end());
  if (frame) {
    ssrc_id_ = frame->ssrc_id;
    JitterPacket packet;
    packet.ssrc_id = frame->ssrc_id;
    packet.sequence_number = static_cast<std::int32_t>(frame->sequence_number);
    packet.time_point = static_cast<std::int32_t>(frame->timestamp);
    packet.payload = std::make_shared<const std::vector<std::uint8_t>>(frame->payload.begin(), frame->payload.end());
    // A silent frame tells the jitter buffer that the talk spurt has ended.
    packet.is_end_of_spurt = frame->is_silent;
    // Every packet gets the same round-trip time: 0 s plus 100,000,000 ns, which is 0.1 s.
    packet.rtt_secs = 0;
    packet.rtt_nanos = 100'000'000;
    codec_.jitter().push(std::move(packet));
  }
  return changed;
}

// Example: 48000 Hz stereo allows 48000 × 2 × 10 = 960000 samples. 4000 Hz mono counts as 8000 Hz
// and allows 80000.
std::size_t AudioDecoder::max_pop_samples() const {
  // Ten seconds at the caller's rate; rates below 8000 Hz count as 8000 Hz.
  return static_cast<std::size_t>(std::max<std::uint32_t>(sample_rate(), 8000)) * (stereo() ? 2 : 1) * 10;
}

base::Result<bool, DecoderError> AudioDecoder::pop(std::span<float> out) {
  // Refused as the encoder refuses an odd stereo push: nothing was decoded, so nothing failed to decode.
  if (stereo() && out.size() % 2 != 0)
    return Err{DecoderError{DecoderError::Kind::Request,
                            "stereo output needs an even number of samples, got " + std::to_string(out.size())}};
  // Yields the next processed block. It decodes a jitter slot and runs it through the pipeline.
  // When an effect keeps the block back (an empty result), it tries again with the next slot, up
  // to kAttemptsPerBlock times. A codec or pipeline error stops it at once.
  auto next_block = [this]() -> base::Result<AudioBlock, std::string> {
    for (int attempt = 0; attempt < kAttemptsPerBlock; ++attempt) {
      auto block = codec_.decode_frame();
      if (!block.ok()) return Err{block.error().display()};
      auto processed = pipeline_.process(std::move(block).value());
      if (!processed.ok()) return Err{processed.error().display()};
      if (processed.value()) return std::move(*processed.value());
    }
    return Err{std::string("pipeline processing failed to finish!")};
  };
  // The egress calls next_block as often as it needs to fill out. Its error string is wrapped as a
  // Decode error.
  auto silent = egress_.pull(out, next_block);
  if (!silent.ok()) return Err{DecoderError::decode(silent.error())};
  return silent.value();
}

// Sets bit n for each stored position on channel n. Channels 64 and above do not fit and are left
// out. Example: channels 0 and 3 give 9.
std::uint64_t AudioDecoder::active_channels() const {
  std::uint64_t bits = 0;
  for (const auto& p : positions_)
    if (p.channel < 64) bits |= std::uint64_t{1} << p.channel;
  return bits;
}

json::Value AudioDecoder::dump() const {
  json::Object out;
  out["sample_rate"] = sample_rate();
  out["stereo"] = stereo();
  out["decoder"] = codec_.dump();
  out["pipeline"] = pipeline_.dump();
  return out;
}

}  // namespace mirk::audio
