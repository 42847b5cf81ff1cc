/*
 * Wraps libopus for the voice path. Encoder and decoder are created at 48 kHz stereo, and each
 * owns its libopus state through a unique_ptr whose deleter calls the matching destroy function.
 * The encoder's create applies the caller's settings and draws a random starting timestamp and
 * sequence number; encode then codes one block into a buffer that is reused on every call. The
 * decoder takes one slot from its JitterBuffer on each decode_frame and decodes, recovers or
 * conceals audio according to the pop's outcome. Both dump methods report codec state as JSON
 * through shared helpers that turn failed queries into null.
 */
#include "mirk/audio/opus.hpp"

#include <opus.h>
#include <sys/random.h>

#include "base/panic.hpp"

namespace mirk::audio {

using base::Err;
namespace json = base::json;

namespace {

// Fills four bytes from getrandom. It loops because one call can return fewer bytes than asked
// for, and any zero or negative return panics rather than leave part of the value unset.
std::uint32_t random_u32() {
  std::uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n <= 0) base::panic("unable to source randomness");
    got += static_cast<std::size_t>(n);
  }
  return v;
}

// Values not listed here map to JSON null.
json::Value bandwidth_name(int value) {
  switch (value) {
    case OPUS_AUTO: return "Auto";
    case OPUS_BANDWIDTH_NARROWBAND: return "Narrowband";
    case OPUS_BANDWIDTH_MEDIUMBAND: return "Mediumband";
    case OPUS_BANDWIDTH_WIDEBAND: return "Wideband";
    case OPUS_BANDWIDTH_SUPERWIDEBAND: return "Superwideband";
    case OPUS_BANDWIDTH_FULLBAND: return "Fullband";
    default: return nullptr;
  }
}

// The current value of an int getter, or null when the getter fails.
template <class Codec, class Ctl>
json::Value int_getter(Codec* codec, Ctl ctl, int request) {
  // The raw request number is passed together with the address, so one template serves both coders
  // through enc_ctl and dec_ctl.
  opus_int32 value = 0;
  if (ctl(codec, request, &value) != OPUS_OK) return nullptr;
  return json::Value(static_cast<std::int64_t>(value));
}

// opus_encoder_ctl and opus_decoder_ctl are variadic, so they cannot be passed where a fixed
// signature is needed. These wrappers give int_getter that fixed signature.
int enc_ctl(::OpusEncoder* e, int request, opus_int32* value) { return opus_encoder_ctl(e, request, value); }
int dec_ctl(::OpusDecoder* d, int request, opus_int32* value) { return opus_decoder_ctl(d, request, value); }

json::Value final_range_json(int rc, opus_uint32 value) {
  return rc == OPUS_OK ? json::Value(static_cast<std::uint64_t>(value)) : json::Value();
}

// What an encoder and a decoder report alike: the coded bandwidth and the range coder's final state. `ctl`
// passes a request to the one coder.
template <class Ctl>
void put_coder_state(json::Object& opus, Ctl ctl) {
  opus_int32 bandwidth = 0;
  // Each OPUS_GET_ macro expands to a request number and a pointer, which the variadic lambda
  // forwards as two arguments. A failed query becomes null.
  opus["bandwidth"] = ctl(OPUS_GET_BANDWIDTH(&bandwidth)) == OPUS_OK ? bandwidth_name(bandwidth) : json::Value();
  opus_uint32 range = 0;
  opus["final_range"] = final_range_json(ctl(OPUS_GET_FINAL_RANGE(&range)), range);
}

}  // namespace

std::string OpusError::display() const { return function + ": " + opus_strerror(code); }

void OpusCodecEncoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }
void OpusCodecDecoder::Free::operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }

base::Result<OpusCodecEncoder, OpusError> OpusCodecEncoder::create(const OpusEncoderSettings& settings) {
  int error = OPUS_OK;
  ::OpusEncoder* raw =
      opus_encoder_create(48000, 2, settings.application_voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &error);
  // An encoder that was created but reported an error is still destroyed, because it never reaches
  // the unique_ptr.
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return Err{OpusError{"opus_encoder_create", error}};
  }
  OpusCodecEncoder enc;
  enc.encoder_.reset(raw);  // released with `enc` on every failure below
  // In-band redundancy mode 2 is tried first. A library that refuses it with a negative code gets
  // mode 1, and create fails only if both are refused.
  int rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(2));
  if (rc < 0) rc = opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
  if (rc < 0) return Err{OpusError{"opus_encoder_ctl(OPUS_SET_INBAND_FEC)", rc}};
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_VBR(0))) < 0) return Err{OpusError{"opus_encoder_ctl(OPUS_SET_VBR)", rc}};
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0))) < 0)
    return Err{OpusError{"opus_encoder_ctl(OPUS_SET_VBR_CONSTRAINT)", rc}};
  // Both settings are passed as signed 32-bit values; values past the signed range are refused by libopus.
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(settings.packet_loss_perc)))) < 0)
    return Err{OpusError{"opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC)", rc}};
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(settings.bitrate_bps)))) < 0)
    return Err{OpusError{"opus_encoder_ctl(OPUS_SET_BITRATE)", rc}};
  if ((rc = opus_encoder_ctl(raw, OPUS_SET_SIGNAL(settings.application_voip ? OPUS_SIGNAL_VOICE : OPUS_SIGNAL_MUSIC))) < 0)
    return Err{OpusError{"opus_encoder_ctl(OPUS_SET_SIGNAL)", rc}};
  // The random starting values are drawn only after every setting has succeeded.
  enc.timestamp = random_u32();
  enc.sequence_number = random_u32();
  // A zero-initialized buffer of kMaxPacket bytes, reused by every encode.
  enc.packet_.reset(new std::uint8_t[kMaxPacket]());
  enc.is_silent = true;
  return enc;
}

base::Result<EncodedPacket, OpusError> OpusCodecEncoder::encode(AudioBlock block) {
  block.trace();
  // The return value is the packet length in bytes, or a negative libopus error code.
  opus_int32 n = opus_encode_float(encoder_.get(), block.data(), static_cast<int>(kBlockFrames), packet_.get(),
                                   static_cast<opus_int32>(kMaxPacket));
  if (n < 0) return Err{OpusError{"opus_encode_float", n}};
  block.trace();
  // The packet takes the sequence number and timestamp as they are before this call. encode never
  // changes timestamp or is_silent.
  EncodedPacket packet{std::span<const std::uint8_t>(packet_.get(), static_cast<std::size_t>(n)), sequence_number,
                       timestamp, block.is_silent};
  sequence_number += 1;  // wraps modulo 2^32
  return packet;
}

json::Value OpusCodecEncoder::dump() const {
  ::OpusEncoder* e = encoder_.get();
  json::Object opus;
  put_coder_state(opus, [e](auto... request) { return opus_encoder_ctl(e, request...); });
  opus_int32 v = 0;
  if (opus_encoder_ctl(e, OPUS_GET_BITRATE(&v)) == OPUS_OK) {
    // The two special bitrate values are reported by name, and any other value as Bits(n).
    if (v == OPUS_BITRATE_MAX) opus["bitrate"] = "Max";
    else if (v == OPUS_AUTO) opus["bitrate"] = "Auto";
    else opus["bitrate"] = "Bits(" + std::to_string(v) + ")";
  } else {
    opus["bitrate"] = nullptr;
  }
  opus["inband_fec"] = int_getter(e, enc_ctl, OPUS_GET_INBAND_FEC_REQUEST);
  opus["lookahead"] = int_getter(e, enc_ctl, OPUS_GET_LOOKAHEAD_REQUEST);
  opus["packet_loss_perc"] = int_getter(e, enc_ctl, OPUS_GET_PACKET_LOSS_PERC_REQUEST);
  opus["sample_rate"] = int_getter(e, enc_ctl, OPUS_GET_SAMPLE_RATE_REQUEST);
  // Any value other than voice or music is reported as Auto.
  if (opus_encoder_ctl(e, OPUS_GET_SIGNAL(&v)) == OPUS_OK)
    opus["signal"] = v == OPUS_SIGNAL_VOICE ? "Voice" : v == OPUS_SIGNAL_MUSIC ? "Music" : "Auto";
  else
    opus["signal"] = nullptr;
  opus["vbr"] = opus_encoder_ctl(e, OPUS_GET_VBR(&v)) == OPUS_OK ? json::Value(v != 0) : json::Value();
  opus["vbr_constraint"] =
      opus_encoder_ctl(e, OPUS_GET_VBR_CONSTRAINT(&v)) == OPUS_OK ? json::Value(v != 0) : json::Value();

  json::Object out;
  // Reinterpreted as signed 32-bit, so 4294967295 appears as -1, the same form the decoder's
  // signed timestamp takes.
  out["timestamp"] = static_cast<std::int64_t>(static_cast<std::int32_t>(timestamp));
  out["sequence_number"] = static_cast<std::int64_t>(static_cast<std::int32_t>(sequence_number));
  out["is_silent"] = is_silent;
  out["opus"] = std::move(opus);
  return out;
}

base::Result<OpusCodecDecoder, OpusError> OpusCodecDecoder::create() {
  int error = OPUS_OK;
  ::OpusDecoder* raw = opus_decoder_create(48000, 2, &error);
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_decoder_destroy(raw);
    return Err{OpusError{"opus_decoder_create", error}};
  }
  OpusCodecDecoder dec;
  dec.decoder_.reset(raw);
  // This buffer takes its log directory from JORV_JITTER_LOG.
  dec.jitter_ = std::make_unique<JitterBuffer>();
  return dec;
}

base::Result<OpusCodecDecoder, OpusError> OpusCodecDecoder::create(std::optional<std::string> log_directory) {
  auto dec = create();
  // Replaces the buffer that create() made with one using the given directory. A failed create
  // passes its error through unchanged.
  if (dec.ok()) dec.value().jitter_ = std::make_unique<JitterBuffer>(std::move(log_directory));
  return dec;
}

base::Result<AudioBlock, OpusError> OpusCodecDecoder::decode_frame() {
  AudioBlock block;
  JitterPop pop = jitter_->pop();
  const auto frames = static_cast<int>(kBlockFrames);
  // libopus treats a null data pointer as a lost packet and conceals it, so a missing or empty
  // payload is mapped to null. With fec 1, libopus decodes the frame before the packet from the
  // packet's redundancy.
  auto decode = [&](const Payload& payload, float* out, int fec) -> int {
    const unsigned char* data = payload ? payload->data() : nullptr;
    auto len = payload ? static_cast<opus_int32>(payload->size()) : 0;
    if (len == 0) data = nullptr;
    return opus_decode_float(decoder_.get(), data, len, out, frames, fec);
  };
  switch (pop.outcome) {
    case JitterPop::Outcome::Packet: {
      if (pop.accelerated) {
        // Run the dropped frame's redundancy through the decoder so that its state keeps up.
        std::vector<float> scratch(kBlockSamples, 0.0f);
        int rc = decode(pop.payload, scratch.data(), 1);
        if (rc < 0) return Err{OpusError{"opus_decode_float", rc}};
      }
      // The normal decode of the played packet, run after the redundancy pass when the pop was
      // accelerated.
      int rc = decode(pop.payload, block.data(), 0);
      if (rc < 0) return Err{OpusError{"opus_decode_float", rc}};
      return block;
    }
    case JitterPop::Outcome::Silence:
      // Silence skips the decoder entirely and only flags the block.
      block.is_silent = true;
      return block;
    case JitterPop::Outcome::Lost: {
      // With the next packet's payload, this recovers the lost frame from its redundancy. Without
      // one, the frame is concealed from decoder state.
      int rc = decode(pop.payload, block.data(), 1);
      if (rc < 0) return Err{OpusError{"opus_decode_float", rc}};
      return block;
    }
  }
  // Reached only for an outcome outside the three enumerators.
  return block;
}

json::Value jitter_stats_json(const JitterStats& s) {
  // One entry per JitterStats counter, each under the counter's own name.
  return json::Object{
      {"packets_seen", s.packets_seen},
      {"packets_invalid", s.packets_invalid},
      {"packets_too_late", s.packets_too_late},
      {"packets_too_early", s.packets_too_early},
      {"packets_repeated", s.packets_repeated},
      {"packets_dropped", s.packets_dropped},
      {"packets_processed", s.packets_processed},
      {"packets_lost", s.packets_lost},
      {"rewinds", s.rewinds},
      {"audio_voice", s.audio_voice},
      {"audio_voice_accelerated", s.audio_voice_accelerated},
      {"audio_silence", s.audio_silence},
      {"audio_silence_accelerated", s.audio_silence_accelerated},
      {"audio_lost", s.audio_lost},
      {"audio_lost_fec", s.audio_lost_fec},
  };
}

json::Value OpusCodecDecoder::dump() const {
  ::OpusDecoder* d = decoder_.get();
  json::Object opus;
  put_coder_state(opus, [d](auto... request) { return opus_decoder_ctl(d, request...); });
  opus["sample_rate"] = int_getter(d, dec_ctl, OPUS_GET_SAMPLE_RATE_REQUEST);
  opus["gain"] = int_getter(d, dec_ctl, OPUS_GET_GAIN_REQUEST);
  opus["last_packet_duration"] = int_getter(d, dec_ctl, OPUS_GET_LAST_PACKET_DURATION_REQUEST);
  opus["pitch"] = int_getter(d, dec_ctl, OPUS_GET_PITCH_REQUEST);

  json::Object out;
  // The decoder reports the jitter buffer's head as its timestamp and last_sequence() as its
  // sequence number, or null when there is none. is_silent is the opposite of talking().
  out["timestamp"] = static_cast<std::int64_t>(jitter_->head());
  auto last = jitter_->last_sequence();
  out["sequence_number"] = last ? json::Value(static_cast<std::int64_t>(*last)) : json::Value();
  out["is_silent"] = !jitter_->talking();
  out["jitter_buffer"] = jitter_stats_json(jitter_->stats());
  out["opus"] = std::move(opus);
  return out;
}

}  // namespace mirk::audio
