// JorvEncoder: samples in, voice datagrams out.
#include "src/encoder/encoder.hpp"

#include <optional>
#include <tuple>

#include "src/config/config.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {

// Accepts channels 0..63: 63 passes, while 64 yields the module's invalid-channel error already
// turned into a Python exception value, so callers return it unchanged instead of raising.
PyVoid check_channel(std::uint8_t channel) {
  if (channel >= 64) return Err{module_error_into_exception(ModuleError::invalid_channel())};
  return Unit{};
}

namespace {

using brenn::common::Position;
using mirk::audio::AudioEncoder;
using namespace stubs;  // hints

// Supplies the Python-side signature, parameter types and the peer_id default of 0; encoder_new
// below receives the values already converted to C++ types.
constexpr auto kEncoderNew =
    decl::constructor("Create an encoder; peer_id 0 lets the room fill in its own peer id.", kClass<ClassId::Encoder>,
                      decl::arg("config", kClass<ClassId::AudioEncoderConfig>), decl::arg("peer_id", kInt, 0));
// A failing AudioEncoder::create becomes a Python exception; on success the encoder moves into a
// new object whose buffer is zeroed and whose reported_silent starts true.
PyResult<EncoderObject> encoder_new(mirk::audio::AudioEncoderConfig config, std::uint32_t peer_id) {
  auto enc = AudioEncoder::create(peer_id, config);
  if (!enc.ok()) return Err{encoder_error_into_exception(enc.error())};
  return EncoderObject{std::move(enc).value()};
}

constexpr auto kPush = decl::method(
    "push",
    "Push raw audio samples into the encoder.\n\nArgs:\n    samples: Float samples in -1..1 at the configured "
    "sample rate (a sequence of floats,\n        or a float32/float64 NumPy array, array('f') or a memoryview of "
    "one),\n        interleaved L, R for stereo (whole frames: an odd count is refused); raw PCM\n"
    "        (bytes, integer arrays) raises TypeError: convert 16-bit PCM with\n"
    "        numpy.frombuffer(pcm, numpy.int16).astype(numpy.float32) / 32768",
    kNone, decl::arg("samples", kSamples));
// The encoder runs with the interpreter released, so other Python threads keep running meanwhile;
// the lambda only touches this object's encoder and the local samples.
PyVoid push(EncoderObject& self, std::vector<float> samples) {
  auto r = without_interpreter([&] { return self.encoder.push(samples); });
  if (!r.ok()) return Err{encoder_error_into_exception(r.error())};
  return Unit{};
}

constexpr auto kPop = decl::method(
    "pop",
    "Pop an encoded datagram from the encoder.\n\nReturns:\n    None when nothing is to be sent, else a tuple "
    "(datagram, silence_changed, is_silent):\n    the bytes to pass to JorvRoom.send_datagram, whether the "
    "silence state changed\n    since the last datagram, and the current silence state",
    &hint<"typing.Optional[tuple[bytes, builtins.bool, builtins.bool]]">);
PyResult<std::optional<std::tuple<Bytes, bool, bool>>> pop(EncoderObject& self) {
  // Effects and the Opus encoder run with the GIL released; only this object's state is touched.
  auto r = without_interpreter([&] { return self.encoder.pop(self.buffer); });
  if (!r.ok()) return Err{encoder_error_into_exception(r.error())};
  // Nothing to send returns None without updating reported_silent, so a silence change seen here
  // is reported with the next datagram that pop returns.
  if (!r.value()) return std::optional<std::tuple<Bytes, bool, bool>>();
  const std::size_t n = *r.value();
  const bool silent = self.encoder.is_silent();
  // reported_silent starts true, so a first datagram sent while silent gives changed=false, and
  // the first non-silent one gives changed=true, silent=false.
  const bool changed = silent != self.reported_silent;
  self.reported_silent = silent;
  // Only the first n bytes are copied out, because self.buffer is reused and overwritten by the
  // next pop.
  Bytes data{std::vector<std::uint8_t>(self.buffer.begin(), self.buffer.begin() + static_cast<std::ptrdiff_t>(n))};
  return std::optional<std::tuple<Bytes, bool, bool>>(std::make_tuple(std::move(data), changed, silent));
}

constexpr auto kSetPosition = decl::method(
    "set_position",
    "Set the 3D position for a channel.\n\nArgs:\n    x, y, z: Coordinates, -134217728 <= v < 134217728 as a datagram carries them\n"
    "        (kept with a resolution of 1/16; NaN, infinities and values beyond are refused)\n"
    "    channel: Channel 0..63 (default 0)",
    kNone, decl::arg("x", kFloat), decl::arg("y", kFloat), decl::arg("z", kFloat), decl::arg("channel", kInt, 0));
PyVoid set_position(EncoderObject& self, float x, float y, float z, std::uint8_t channel) {
  // The channel is checked before the coordinates, so a bad channel is reported even when x, y or
  // z are also invalid.
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return ok;
  // Position::create validates the coordinates; its error text is shown after the "invalid
  // position: " prefix.
  auto position = Position::create(x, y, z, channel);
  if (!position.ok())
    return Err{PyError::jorv("invalid position: " + std::string(brenn::common::display(position.error())))};
  // The encoder itself may still refuse a valid position; that error goes through the same
  // conversion as push and pop.
  auto r = self.encoder.set_position(position.value());
  if (!r.ok()) return Err{encoder_error_into_exception(r.error())};
  return Unit{};
}

constexpr auto kClearPosition = decl::method(
    "clear_position", "Stop transmitting on a channel and drop its position.\n\nArgs:\n    channel: Channel 0..63",
    kNone, decl::arg("channel", kInt));
PyVoid clear_position(EncoderObject& self, std::uint8_t channel) {
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return ok;
  // The encoder's clear_position returns nothing here, so the channel check is the only way this
  // method fails.
  self.encoder.clear_position(channel);
  return Unit{};
}

constexpr auto kDump =
    decl::method("dump", "Dump the encoder state for debugging.\n\nReturns:\n    A dict with sorted keys", kAny);
base::json::Value dump(EncoderObject& self) { return self.encoder.dump(); }

// These getters take the object as const and back the read-only properties declared below; each
// reads the encoder's current value on every access.
mirk::audio::Pipeline pipeline(const EncoderObject& self) { return self.encoder.pipeline(); }
std::uint32_t sample_rate(const EncoderObject& self) { return self.encoder.sample_rate(); }
bool stereo(const EncoderObject& self) { return self.encoder.stereo(); }
bool is_silent(const EncoderObject& self) { return self.encoder.is_silent(); }

constexpr auto kEncoderProperties =
    decl::properties(decl::getter<&pipeline>("pipeline", kClass<ClassId::Pipeline>, "the encoder's effect pipeline"),
                     decl::getter<&sample_rate>("sample_rate", kInt, "configured sample rate"),
                     decl::getter<&stereo>("stereo", kBool, "configured for stereo"),
                     decl::getter<&is_silent>("is_silent", kBool, "currently silent"));
// Ties the constructor and method declarations to ClassId::Encoder, together with the properties;
// the argument descriptions used when matching calls are built from this block.
const decl::MethodBlock<ClassId::Encoder, kEncoderNew, kPush, kPop, kSetPosition, kClearPosition, kDump> encoder_block(
    "src/encoder", __LINE__, kEncoderProperties);

// Connects each C++ function to its declaration: the constructor, then five methods, each
// registered with Borrow::Exclusive, matching their non-const EncoderObject& parameter, and
// finally the getters.
const Registration encoder_members([] {
  ClassBuilder<EncoderObject> c;
  c.constructor<&encoder_new, kEncoderNew>();
  c.method<&push, kPush, Borrow::Exclusive>();
  c.method<&pop, kPop, Borrow::Exclusive>();
  c.method<&set_position, kSetPosition, Borrow::Exclusive>();
  c.method<&clear_position, kClearPosition, Borrow::Exclusive>();
  c.method<&dump, kDump, Borrow::Exclusive>();
  c.properties(kEncoderProperties);
});

}  // namespace
}  // namespace jorv
