// The two Opus codec ends of the audio pipeline.
//
// OpusEncoder turns one AudioBlock into one Opus packet and carries the stream numbering of the voice
// frames (90 kHz timestamp, sequence number, silence state). OpusDecoder owns the libopus decoder and the
// jitter buffer of one remote peer and turns each released 20 ms slot into one AudioBlock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "brenn/common/datagram/datagram.hpp"
#include "mirk/audio/block.hpp"
#include "mirk/audio/jitter.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace mirk::audio {

// A failed libopus call: "{function}: {libopus description}".
struct OpusError {
  std::string function;
  int code = 0;
  std::string display() const;
};

struct OpusEncoderSettings {
  bool application_voip = true;
  std::uint32_t bitrate_bps = 32000;
  std::uint32_t packet_loss_perc = 15;
};

// One encoded packet; the payload views the encoder's buffer and is valid until the next encode.
struct EncodedPacket {
  std::span<const std::uint8_t> payload;
  std::uint32_t sequence_number;
  std::uint32_t timestamp;
  bool is_silent;
};

class OpusCodecEncoder {
 public:
  // A packet leaves in a voice datagram, which every room must carry (at any bitrate: libopus codes a frame
  // within the bytes it is given).
  static constexpr std::size_t kMaxPacket = brenn::common::datagram::kLargestVoicePayload;

  static base::Result<OpusCodecEncoder, OpusError> create(const OpusEncoderSettings& settings);
  OpusCodecEncoder(OpusCodecEncoder&&) noexcept = default;
  OpusCodecEncoder& operator=(OpusCodecEncoder&&) noexcept = default;

  base::Result<EncodedPacket, OpusError> encode(AudioBlock block);
  base::json::Value dump() const;

  std::uint32_t timestamp = 0;
  std::uint32_t sequence_number = 0;
  bool is_silent = true;

 private:
  struct Free {
    void operator()(::OpusEncoder* e) const;
  };
  OpusCodecEncoder() = default;
  std::unique_ptr<::OpusEncoder, Free> encoder_;
  std::unique_ptr<std::uint8_t[]> packet_;
};

class OpusCodecDecoder {
 public:
  static base::Result<OpusCodecDecoder, OpusError> create();
  // With an explicit jitter-log directory instead of JORV_JITTER_LOG.
  static base::Result<OpusCodecDecoder, OpusError> create(std::optional<std::string> log_directory);
  OpusCodecDecoder(OpusCodecDecoder&&) noexcept = default;
  OpusCodecDecoder& operator=(OpusCodecDecoder&&) noexcept = default;

  // Exactly one 20 ms block per call: a decoded packet, a recovered or concealed loss, or silence.
  base::Result<AudioBlock, OpusError> decode_frame();
  base::json::Value dump() const;

  JitterBuffer& jitter() { return *jitter_; }
  const JitterBuffer& jitter() const { return *jitter_; }

 private:
  struct Free {
    void operator()(::OpusDecoder* d) const;
  };
  OpusCodecDecoder() = default;
  std::unique_ptr<JitterBuffer> jitter_;
  std::unique_ptr<::OpusDecoder, Free> decoder_;
};

base::json::Value jitter_stats_json(const JitterStats& stats);

}  // namespace mirk::audio
