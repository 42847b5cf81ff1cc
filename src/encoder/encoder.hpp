// JorvEncoder and JorvPosition: the Python shells of the encoder front and of a channel position.
#pragma once

#include <array>
#include <cstdint>

#include "brenn/common/position.hpp"
#include "mirk/audio/pipeline/encoder.hpp"
#include "src/frame/convert.hpp"

namespace jorv {

// What a JorvEncoder holds: the encoder, its datagram buffer and the silence state last reported by pop.
struct EncoderObject {
  mirk::audio::AudioEncoder encoder;
  std::array<std::uint8_t, mirk::audio::AudioEncoder::kDatagramBuffer> buffer{};
  bool reported_silent = true;
};

JORV_NATIVE_CLASS(EncoderObject, Encoder);
JORV_NATIVE_CLASS(brenn::common::Position, Position);

// The channel check of set_position, clear_position and JorvDecoder.position.
PyVoid check_channel(std::uint8_t channel);

}  // namespace jorv
