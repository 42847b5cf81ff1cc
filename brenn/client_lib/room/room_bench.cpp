// Per-item cost of the room's receive path on the pool thread: a voice datagram through routing and the
// position filter, a peer's changed user data through the room filter into JSON text, and an outgoing
// message call through packing and the filter.
#include <benchmark/benchmark.h>

#include "brenn/client_lib/room/dispatch.hpp"
#include "brenn/client_lib/room/handle.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/json_records.hpp"

namespace {

using namespace brenn::client;
namespace mp = brenn::common::msgpack;

std::shared_ptr<RoomHandle> make_room(std::size_t* delivered) {
  auto hello = brenn::common::records::HelloRoom::from_token("t");
  for (std::uint8_t c = 0; c < 4; ++c) hello.positions.push_back(brenn::common::Position::create(c, 0, 0, c).value());
  return std::make_shared<RoomHandle>(std::nullopt, std::weak_ptr<ConnectionPool>{}, std::make_shared<CommandChannel>(),
                                      std::move(hello),
                                      std::make_shared<Downstream>([delivered](RoomEvent) { ++*delivered; }), 1);
}

void VoiceDatagram(benchmark::State& state) {
  std::size_t delivered = 0;
  auto room = make_room(&delivered);
  // prefix, tag 1, peer 7, four positions, then a frame with a 120-byte payload
  std::vector<std::uint8_t> d = {0x00, 0x01, 0x07, 0x94};
  for (std::uint8_t c = 0; c < 4; ++c) d.insert(d.end(), {0x94, c, 0x10, 0x00, 0x00});
  d.insert(d.end(), {0x83, 0x01, 0xCD, 0x12, 0x34, 0x02, 0xCE, 0, 1, 0, 0, 0x04, 0xC4, 120});
  d.resize(d.size() + 120, 0x5A);
  // The connection's copy, shared with what is delivered.
  const brenn::common::Bytes received(std::move(d));
  std::weak_ptr<RoomHandle> weak = room;
  for (auto _ : state) {
    handle_datagram(weak, received);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(VoiceDatagram);

void PeerChangedEvent(benchmark::State& state) {
  std::size_t delivered = 0;
  auto room = make_room(&delivered);
  NoFilter filter;
  auto user = mp::write_msgpack_value(mp::Value(mp::Value::Map{{mp::Value("name"), mp::Value("alice")},
                                                               {mp::Value("level"), mp::Value(3)}}))
                  .value();
  mp::Value::Map body{{mp::Value("peer_id"), mp::Value(7)}, {mp::Value("user_data"), mp::Value(mp::Binary{user})}};
  auto bytes = mp::write_msgpack_value(mp::Value(mp::Value::Map{{mp::Value("PeerChanged"), mp::Value(body)}})).value();
  std::weak_ptr<RoomHandle> weak = room;
  for (auto _ : state) benchmark::DoNotOptimize(handle_room_message(weak, filter, bytes).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PeerChangedEvent);

void SendMessageCall(benchmark::State& state) {
  std::size_t delivered = 0;
  auto room = make_room(&delivered);
  NoFilter filter;
  std::weak_ptr<RoomHandle> weak = room;
  const auto call = brenn::common::records::parse_call(R"({"SendMessage":{"peer_ids":[3,4],"message":{"text":"hello"}}})").value();
  for (auto _ : state) benchmark::DoNotOptimize(prepare_call(weak, filter, call).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SendMessageCall);

}  // namespace

BENCHMARK_MAIN();
