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

JORV_NATIVE_CLASS(mirk::audio::AudioDecoder, Decoder);

namespace {

using brenn::common::Position;
using mirk::audio::AudioDecoder;
using namespace stubs;  // hints

constexpr auto kDecoderNew =
    decl::constructor("Create a decoder.", &hint<"JorvDecoder">, decl::arg("config", &hint<"JorvAudioDecoderConfig">));
PyResult<AudioDecoder> decoder_new(mirk::audio::AudioDecoderConfig config) {
  auto dec = AudioDecoder::create(config.sample_rate, config.stereo);
  if (!dec.ok()) return Err{decoder_error_into_exception(dec.error())};
  return std::move(dec).value();
}

constexpr auto kPush = decl::method(
    "push",
    "Push an incoming datagram into the decoder.\n\nArgs:\n    datagram: The datagram bytes as received from "
    "the room\n\nReturns:\n    True when the sender's channel positions changed",
    kBool, decl::arg("datagram", kBytes));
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
  std::vector<float> out(static_cast<std::size_t>(num_samples), 0.0f);
  auto r = without_interpreter([&] { return self.pop(out); });
  if (!r.ok()) return Err{decoder_error_into_exception(r.error())};
  return std::make_tuple(std::move(out), r.value());
}

constexpr auto kPosition =
    decl::method("position",
                 "Position of a single channel from the most recently pushed datagram, if it is active.\n\n"
                 "Args:\n    channel: Channel 0..63\n\nReturns:\n    A JorvPosition, or None",
                 &hint<"typing.Optional[JorvPosition]">, decl::arg("channel", kInt));
PyResult<std::optional<Position>> position(AudioDecoder& self, std::uint8_t channel) {
  PyVoid ok = check_channel(channel);
  if (!ok.ok()) return Err{std::move(ok).error()};
  for (const auto& p : self.positions())
    if (p.channel == channel) return std::optional<Position>(p);
  return std::optional<Position>();
}

constexpr auto kDump =
    decl::method("dump",
                 "Dump the decoder state for debugging, including jitter buffer statistics.\n\nReturns:\n    "
                 "A dict with sorted keys",
                 kAny);
base::json::Value dump(AudioDecoder& self) { return self.dump(); }

mirk::audio::Pipeline pipeline(const AudioDecoder& self) { return self.pipeline(); }
std::uint32_t sample_rate(const AudioDecoder& self) { return self.sample_rate(); }
bool stereo(const AudioDecoder& self) { return self.stereo(); }
std::uint32_t peer_id(const AudioDecoder& self) { return self.peer_id(); }
std::uint32_t ssrc_id(const AudioDecoder& self) { return self.ssrc_id(); }
bool is_silent(const AudioDecoder& self) { return !self.talking(); }
std::uint64_t active_channels(const AudioDecoder& self) { return self.active_channels(); }
std::vector<Position> positions(const AudioDecoder& self) { return self.positions(); }

constexpr auto kDecoderPipeline = decl::getter("pipeline", &hint<"JorvPipeline">, "the decoder's effect pipeline");
constexpr auto kDecoderSampleRate = decl::getter("sample_rate", kInt, "output sample rate");
constexpr auto kDecoderStereo = decl::getter("stereo", kBool, "stereo output");
constexpr auto kDecoderPeerId = decl::getter("peer_id", kInt, "sender of the last pushed datagram, 0 before the first");
constexpr auto kDecoderSsrcId = decl::getter("ssrc_id", kInt, "stream id of the last pushed datagram");
constexpr auto kDecoderIsSilent = decl::getter("is_silent", kBool, "currently outputting silence");
constexpr auto kDecoderActiveChannels =
    decl::getter("active_channels", kInt, "channel bitmask of the last pushed datagram");
constexpr auto kDecoderPositions = decl::getter("positions", &hint<"builtins.list[JorvPosition]">,
                                                "positions of the last pushed datagram, one per active channel");
constexpr MemberRecord kDecoderGetters[] = {kDecoderPipeline,       kDecoderSampleRate, kDecoderStereo,
                                            kDecoderPeerId,         kDecoderSsrcId,     kDecoderIsSilent,
                                            kDecoderActiveChannels, kDecoderPositions};
const decl::MethodBlock<ClassId::Decoder, kDecoderNew, kPosition, kPush, kPop, kDump> decoder_block("src/decoder",
                                                                                                    __LINE__,
                                                                                                    kDecoderGetters);

const Registration members([] {
  ClassBuilder<AudioDecoder> c;
  c.constructor<&decoder_new, kDecoderNew>();
  c.method<&push, kPush, Borrow::Exclusive>();
  c.method<&pop, kPop, Borrow::Exclusive>();
  c.method<&position, kPosition>();
  c.method<&dump, kDump, Borrow::Exclusive>();
  c.getter<&pipeline, kDecoderPipeline>();
  c.getter<&sample_rate, kDecoderSampleRate>();
  c.getter<&stereo, kDecoderStereo>();
  c.getter<&peer_id, kDecoderPeerId>();
  c.getter<&ssrc_id, kDecoderSsrcId>();
  c.getter<&is_silent, kDecoderIsSilent>();
  c.getter<&active_channels, kDecoderActiveChannels>();
  c.getter<&positions, kDecoderPositions>();
});

// Shortest text that reads back to the same single-precision value, without exponent ("2", "0.5").
std::string short_float(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::uint8_t channel(const Position& p) { return p.channel; }
float x(const Position& p) { return p.x_f32(); }
float y(const Position& p) { return p.y_f32(); }
float z(const Position& p) { return p.z_f32(); }
std::string position_repr(const Position& p) {
  return "JorvPosition(channel=" + std::to_string(p.channel) + ", x=" + short_float(p.x_f32()) +
         ", y=" + short_float(p.y_f32()) + ", z=" + short_float(p.z_f32()) + ")";
}

constexpr auto kPositionChannel = decl::getter("channel", kInt, "Channel index in range 0..=63");
constexpr auto kPositionX = decl::getter("x", kFloat, nullptr);
constexpr auto kPositionY = decl::getter("y", kFloat, nullptr);
constexpr auto kPositionZ = decl::getter("z", kFloat, nullptr);
constexpr MemberRecord kPositionFields[] = {kPositionChannel, kPositionX, kPositionY, kPositionZ};
constexpr auto kPositionRepr = decl::slot("__repr__", kStr);
const decl::MethodBlock<ClassId::Position, kPositionRepr> position_block("src/decoder", __LINE__, kPositionFields);

const Registration position_members([] {
  ClassBuilder<Position> c;
  c.getter<&channel, kPositionChannel>();
  c.getter<&x, kPositionX>();
  c.getter<&y, kPositionY>();
  c.getter<&z, kPositionZ>();
  c.slot<Py_tp_repr, &position_repr>();
});

}  // namespace
}  // namespace jorv
