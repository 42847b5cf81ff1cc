// Per-datagram costs of the codec on the voice path (encoder: every 20 ms; room and decoder: every received
// datagram) and of the stream record readers.
#include <benchmark/benchmark.h>

#include <vector>

#include "brenn/common/datagram/datagram.hpp"
#include "brenn/common/msgpack/stream.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/records/records.hpp"

namespace dg = brenn::common::datagram;
namespace mp = brenn::common::msgpack;
namespace rec = brenn::common::records;

namespace {

// Builds a voice datagram with `positions` positions and peer id 0, which the room fills in. The
// frame's payload is a span over the caller's vector, so that vector must outlive the returned
// Voice. Past 12 positions, push refuses the rest.
dg::Voice voice_datagram(const std::vector<std::uint8_t>& payload, int positions) {
  dg::Voice v;
  for (int i = 0; i < positions; ++i) v.header.push(brenn::common::Position{16 * i, -8, 1000, static_cast<std::uint8_t>(i)});
  v.frame.payload = payload;
  v.frame.sequence_number = 123456;
  v.frame.timestamp = 1800 * 1000;
  return v;
}

// The 2048-byte fixed buffer is larger than any room datagram (kRoomDatagramLimit is 1140), so the
// 160-byte payload with up to 12 positions always fits.
void EncodeVoiceIntoFixedBuffer(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(160, 0x55);
  const auto voice = voice_datagram(payload, static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> buffer(2048);
  for (auto _ : state) {
    // A fresh Sink each iteration, so every encode starts writing at the start of the same buffer.
    mp::Sink sink{std::span<std::uint8_t>(buffer)};
    auto n = dg::encode_voice_datagram(voice, sink);
    benchmark::DoNotOptimize(n);
  }
}
// Arg 1 gives the smallest header in practice; Arg 12 fills every position slot, the largest
// header.
BENCHMARK(EncodeVoiceIntoFixedBuffer)->Arg(1)->Arg(12);

void DecodeVoice(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(160, 0x55);
  std::vector<std::uint8_t> bytes;
  mp::Sink sink(bytes);
  (void)dg::encode_datagram(voice_datagram(payload, static_cast<int>(state.range(0))), sink);
  for (auto _ : state) {
    auto d = dg::decode_datagram(bytes);
    benchmark::DoNotOptimize(d);
  }
  // Counts the encoded bytes per iteration, so the report shows decode throughput as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeVoice)->Arg(1)->Arg(12);

// The room's send path for an encoder datagram: the header read once, the sender filled in.
void RewriteSender(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(160, 0x55);
  // The leading 0x00 is session 0's one-byte prefix, as in kVoicePrefix, because read_outgoing
  // splits the prefix off before reading the tag.
  std::vector<std::uint8_t> bytes{0x00};
  mp::Sink sink(bytes);
  (void)dg::encode_datagram(voice_datagram(payload, 1), sink);
  for (auto _ : state) {
    const auto outgoing = dg::read_outgoing(bytes);
    // A voice datagram behind a complete prefix has a sender header, so rewrite_sender yields
    // bytes here.
    auto r = dg::rewrite_sender(outgoing, 42);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(RewriteSender);

void MeasureHelloFrame(benchmark::State& state) {
  auto hello = rec::hello_from_authorization(
      R"({"token":"header.payload.signature","user_data":{"name":"ann","tags":[1,2,3]},"parameters":{"a":1,"b":[true,null]},"channel_masks":[[0,18446744073709551615]]})");
  std::vector<std::uint8_t> frame;
  (void)rec::write_bidi_hello(hello.value(), frame);
  for (auto _ : state) {
    auto n = mp::measure_frame(frame);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(MeasureHelloFrame);

void ReadSocketHello(benchmark::State& state) {
  std::vector<std::uint8_t> frame;
  (void)rec::write_uni_hello({brenn::common::SocketAddress{0x246955679B7D0ull}, -5, 300}, frame);
  for (auto _ : state) {
    auto h = rec::read_uni_hello(frame);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(ReadSocketHello);

void ParseAndWriteCall(benchmark::State& state) {
  const std::string text = R"({"SendMessage":{"peer_ids":[1,2,3],"message":{"text":"hello","n":[1,2.5,null]}}})";
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so after the first pass the loop measures parsing and
    // writing rather than buffer growth.
    out.clear();
    auto call = rec::parse_call(text);
    (void)rec::write_call(call.value(), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ParseAndWriteCall);

}  // namespace

BENCHMARK_MAIN();
