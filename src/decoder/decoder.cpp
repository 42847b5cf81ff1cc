// JorvDecoder: one remote peer's datagrams in, samples out. JorvPosition: a channel position it reports.
#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

#include "mirk/audio/pipeline/decoder.hpp"
#include "src/config/config.hpp"
#include "src/encoder/encoder.hpp"
#include "src/frame/binding.hpp"
#include "src/pipeline/pipeline.hpp"

namespace jorv {

// Exposes mirk::audio::AudioDecoder itself as the Python Decoder class, with no wrapper struct.
JORV_NATIVE_CLASS(mirk::audio::AudioDecoder, Decoder);

namespace {

using brenn::common::Position;
using mirk::audio::AudioDecoder;
using namespace stubs;  // hints

// config is required; there is no default decoder config.
constexpr auto kDecoderNew = decl::constructor("Create a decoder.", kClass<ClassId::Decoder>,
                                               decl::arg("config", kClass<ClassId::AudioDecoderConfig>));
PyResult<AudioDecoder> decoder_new(mirk::audio::AudioDecoderConfig config) {
  // Only the rate and channel layout are taken from the config; a create failure is raised as a
  // decoder exception.
  auto dec = AudioDecoder::create(config.sample_rate, config.stereo);
  if (!dec.ok()) return Err{decoder_error_into_exception(dec.error())};
  return std::move(dec).value();
}

constexpr auto kPush = decl::method(
    "push",
    "Push an incoming datagram into the decoder.\n\nArgs:\n    datagram: The datagram bytes as received from "
    "the room\n\nReturns:\n    True when the sender's channel positions changed",
    kBool, decl::arg("datagram", kBytes));
// Runs with the interpreter lock held, unlike pop; the result is true only when the sender's
// channel positions changed.
PyResult<bool> push(AudioDecoder& self, Bytes datagram) {
  auto r = self.push(datagram.data);
  if (!r.ok()) return Err{decoder_error_into_exception(r.error())};
  return r.value();
}

constexpr auto kPop = decl::method(
    "pop",
    "Pop decoded audio samples from the decoder.\n\nArgs:\n    num_samples: Number of samples to produce (both "
    "channels counted for stereo)\n\nReturns:\n    A tuple (samples, is_silent)",
    &hint<"tuple[builtins.list[builtins.float], builtins.bool]">, decl::arg("num_samples", kInt));
PyResult<std::tuple<std::vector<float>, bool>> pop(AudioDecoder& self, std::uint64_t num_samples) {
  // Refused before anything is allocated or decoded: a request is at most ten seconds of output. The text
  // says so, and not that a packet failed to decode.
  if (num_samples > self.max_pop_samples())
    return Err{PyError::jorv("cannot pop " + std::to_string(num_samples) + " samples at once: at most " +
                             std::to_string(self.max_pop_samples()) + " (ten seconds of output)")};
  // The buffer is zero-filled to the requested length and pop writes into it; for stereo the count
  // covers both channels, so 960 samples are 480 frames.
  std::vector<float> out(static_cast<std::size_t>(num_samples), 0.0f);
  // Decoding runs with the interpreter lock released; the registration below takes the decoder
  // with Borrow::Exclusive.
  auto r = without_interpreter([&] { return self.pop(out); });
  if (!r.ok()) return Err{decoder_error_into_exception(r.error())};
  // The second element is pop's flag, which is returned as is_silent.
  return std::make_tuple(std::move(out), r.value());
}

constexpr auto kPosition =
    decl::method("position",
                 "Position of a single channel from the most recently pushed datagram, if it is active.\n\n"
                 "Args:\n    channel: Channel 0..63\n\nReturns:\n    A JorvPosition, or None",
                 &class_hint<ClassId::Position, "typing.Optional[", "]">, decl::arg("channel", kInt));
PyResult<std::optional<Position>> position(AudioDecoder& self, std::uint8_t channel) {
  // The channel is checked first, so an out-of-range value raises instead of returning None.
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return Err{std::move(ok).error()};
  // Performs a linear scan of the last datagram's positions and returns a copy of the first match;
  // an inactive channel gives None.
  for (const auto& p : self.positions())
    if (p.channel == channel) return std::optional<Position>(p);
  return std::optional<Position>();
}

constexpr auto kDump =
    decl::method("dump",
                 "Dump the decoder state for debugging, including jitter buffer statistics.\n\nReturns:\n    "
                 "A dict with sorted keys",
                 kAny);
// Returns the decoder's own JSON value, which is converted to a Python dict.
base::json::Value dump(AudioDecoder& self) { return self.dump(); }

mirk::audio::Pipeline pipeline(const AudioDecoder& self) { return self.pipeline(); }
std::uint32_t sample_rate(const AudioDecoder& self) { return self.sample_rate(); }
bool stereo(const AudioDecoder& self) { return self.stereo(); }
std::uint32_t peer_id(const AudioDecoder& self) { return self.peer_id(); }
std::uint32_t ssrc_id(const AudioDecoder& self) { return self.ssrc_id(); }
// The decoder tracks talking(), so is_silent is its negation.
bool is_silent(const AudioDecoder& self) { return !self.talking(); }
std::uint64_t active_channels(const AudioDecoder& self) { return self.active_channels(); }
std::vector<Position> positions(const AudioDecoder& self) { return self.positions(); }

// All getters have no setters, so every property is read-only and reflects the last pushed
// datagram or the construction settings.
constexpr auto kDecoderProperties = decl::properties(
    decl::getter<&pipeline>("pipeline", kClass<ClassId::Pipeline>, "the decoder's effect pipeline"),
    decl::getter<&sample_rate>("sample_rate", kInt, "output sample rate"),
    decl::getter<&stereo>("stereo", kBool, "stereo output"),
    decl::getter<&peer_id>("peer_id", kInt, "sender of the last pushed datagram, 0 before the first"),
    decl::getter<&ssrc_id>("ssrc_id", kInt, "stream id of the last pushed datagram"),
    decl::getter<&is_silent>("is_silent", kBool, "currently outputting silence"),
    decl::getter<&active_channels>("active_channels", kInt, "channel bitmask of the last pushed datagram"),
    decl::getter<&positions>("positions", &class_hint<ClassId::Position, "builtins.list[", "]">,
                             "positions of the last pushed datagram, one per active channel"));
const decl::MethodBlock<ClassId::Decoder, kDecoderNew, kPosition, kPush, kPop, kDump> decoder_block("src/decoder",
                                                                                                    __LINE__,
                                                                                                    kDecoderProperties);

// push, pop and dump are registered with Borrow::Exclusive; position and the getters are not.
const Registration members([] {
  ClassBuilder<AudioDecoder> c;
  c.constructor<&decoder_new, kDecoderNew>();
  c.method<&push, kPush, Borrow::Exclusive>();
  c.method<&pop, kPop, Borrow::Exclusive>();
  c.method<&position, kPosition>();
  c.method<&dump, kDump, Borrow::Exclusive>();
  c.properties(kDecoderProperties);
});

// Shortest text that reads back to the same single-precision value, without exponent ("2", "0.5").
std::string short_float(float v) {
  char buf[64];
  // Fixed notation with no precision gives the shortest round-trip digits; the largest float
  // prints as 39 digits and the smallest positive one as "0." plus 45 digits, both within 64
  // characters.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::uint8_t channel(const Position& p) { return p.channel; }
// The coordinates are exposed only through the x_f32, y_f32 and z_f32 conversions.
float x(const Position& p) { return p.x_f32(); }
float y(const Position& p) { return p.y_f32(); }
float z(const Position& p) { return p.z_f32(); }
// Example: channel 3 at (2, 0.5, -1) prints JorvPosition(channel=3, x=2, y=0.5, z=-1).
std::string position_repr(const Position& p) {
  return "JorvPosition(channel=" + std::to_string(p.channel) + ", x=" + short_float(p.x_f32()) +
         ", y=" + short_float(p.y_f32()) + ", z=" + short_float(p.z_f32()) + ")";
}

// Positions are read-only: only getters are declared, and there is no constructor.
constexpr auto kPositionProperties = decl::properties(
    decl::getter<&channel>("channel", kInt, "Channel index in range 0..=63"), decl::getter<&x>("x", kFloat, nullptr),
    decl::getter<&y>("y", kFloat, nullptr), decl::getter<&z>("z", kFloat, nullptr));
constexpr auto kPositionRepr = decl::slot("__repr__", kStr);
const decl::MethodBlock<ClassId::Position, kPositionRepr> position_block("src/decoder", __LINE__, kPositionProperties);

// __repr__ is installed as the tp_repr slot directly, alongside the getters.
const Registration position_members([] {
  ClassBuilder<Position> c;
  c.properties(kPositionProperties);
  c.slot<Py_tp_repr, &position_repr>();
});

}  // namespace
}  // namespace jorv
