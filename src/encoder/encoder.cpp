// JorvEncoder: samples in, voice datagrams out.
#include "src/encoder/encoder.hpp"

#include <optional>
#include <tuple>

#include "src/config/config.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {

PyVoid check_channel(std::uint8_t channel) {
  if (channel >= 64) return Err{module_error_into_exception(ModuleError::invalid_channel())};
  return Unit{};
}

namespace {

using brenn::common::Position;
using mirk::audio::AudioEncoder;

PyResult<EncoderObject> encoder_new(mirk::audio::AudioEncoderConfig config, std::uint32_t peer_id) {
  auto enc = AudioEncoder::create(peer_id, config);
  if (!enc.ok()) return Err{encoder_error_into_exception(enc.error())};
  return EncoderObject{std::move(enc).value()};
}

void push(EncoderObject& self, std::vector<float> samples) {
  without_interpreter([&] { self.encoder.push(samples); });
}

PyResult<std::optional<std::tuple<Bytes, bool, bool>>> pop(EncoderObject& self) {
  // Effects and the Opus encoder run without the interpreter; only this object's state is touched.
  auto r = without_interpreter([&] { return self.encoder.pop(self.buffer); });
  if (!r.ok()) return Err{encoder_error_into_exception(r.error())};
  if (!r.value()) return std::optional<std::tuple<Bytes, bool, bool>>();
  const std::size_t n = *r.value();
  const bool silent = self.encoder.is_silent();
  const bool changed = silent != self.reported_silent;
  self.reported_silent = silent;
  Bytes data{std::vector<std::uint8_t>(self.buffer.begin(), self.buffer.begin() + static_cast<std::ptrdiff_t>(n))};
  return std::optional<std::tuple<Bytes, bool, bool>>(std::make_tuple(std::move(data), changed, silent));
}

PyVoid set_position(EncoderObject& self, float x, float y, float z, std::uint8_t channel) {
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return ok;
  auto position = Position::create(x, y, z, channel);
  if (!position.ok())
    return Err{PyError::jorv("invalid position: " + std::string(brenn::common::display(position.error())))};
  auto r = self.encoder.set_position(position.value());
  if (!r.ok()) return Err{encoder_error_into_exception(r.error())};
  return Unit{};
}

PyVoid clear_position(EncoderObject& self, std::uint8_t channel) {
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return ok;
  self.encoder.clear_position(channel);
  return Unit{};
}

brenn::common::json::Value dump(EncoderObject& self) { return self.encoder.dump(); }

mirk::audio::Pipeline pipeline(const EncoderObject& self) { return self.encoder.pipeline(); }
std::uint32_t sample_rate(const EncoderObject& self) { return self.encoder.sample_rate(); }
bool stereo(const EncoderObject& self) { return self.encoder.stereo(); }
bool is_silent(const EncoderObject& self) { return self.encoder.is_silent(); }

const Registration encoder_members([] {
  ClassBuilder<EncoderObject> c;
  c.constructor<&encoder_new>(std::uint32_t{0});
  c.method<&push, Borrow::Exclusive>(
      "push",
      "Push raw audio samples into the encoder.\n\nArgs:\n    samples: Float samples in -1..1 at the configured "
      "sample rate,\n        interleaved L, R for stereo");
  c.method<&pop, Borrow::Exclusive>(
      "pop",
      "Pop an encoded datagram from the encoder.\n\nReturns:\n    None when nothing is to be sent, else a tuple "
      "(datagram, silence_changed, is_silent):\n    the bytes to pass to JorvRoom.send_datagram, whether the "
      "silence state changed\n    since the last datagram, and the current silence state");
  c.method<&set_position, Borrow::Exclusive>(
      "set_position",
      "Set the 3D position for a channel.\n\nArgs:\n    x, y, z: Coordinates (kept with a resolution of 1/16)\n"
      "    channel: Channel 0..63 (default 0)",
      std::uint8_t{0});
  c.method<&clear_position, Borrow::Exclusive>(
      "clear_position", "Stop transmitting on a channel and drop its position.\n\nArgs:\n    channel: Channel 0..63");
  c.method<&dump, Borrow::Exclusive>("dump", "Dump the encoder state for debugging.\n\nReturns:\n    A dict with sorted keys");
  c.getter<&pipeline>("pipeline", "the encoder's effect pipeline");
  c.getter<&sample_rate>("sample_rate", "configured sample rate");
  c.getter<&stereo>("stereo", "configured for stereo");
  c.getter<&is_silent>("is_silent", "currently silent");
});

}  // namespace
}  // namespace jorv
