// Arbitrary bytes through the record readers: the two server records read from MessagePack frames and the
// application's JSON texts. The first byte picks the reader. What reads must write without error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/records/packed_event.hpp"
#include "brenn/common/records/records.hpp"

namespace rec = brenn::common::records;
namespace json = brenn::common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::vector<std::uint8_t> out;
  switch (data[0] % 6) {
    case 0: {
      auto hello = rec::read_uni_hello(body);
      if (hello.ok()) {
        if (!rec::write_uni_hello(hello.value(), out).ok()) __builtin_trap();
        auto again = rec::read_uni_hello(out);
        if (!again.ok() || !(again.value() == hello.value())) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto response = rec::read_bidi_hello_response(body);
      (void)response;
      break;
    }
    case 2: {
      auto call = rec::parse_call(text);
      if (call.ok()) {
        if (!rec::write_call(call.value(), out).ok()) __builtin_trap();
        (void)rec::debug_string(call.value());
      }
      break;
    }
    case 3: {
      auto hello = rec::hello_from_authorization(text);
      if (!hello.ok() || !rec::write_bidi_hello(hello.value(), out).ok()) __builtin_trap();
      break;
    }
    case 5: {
      // A value read and written again is written the same way the second time.
      auto value = brenn::common::msgpack::read_msgpack_value(body);
      if (value.ok()) {
        auto first = brenn::common::msgpack::write_msgpack_value(value.value().value);
        if (!first.ok()) __builtin_trap();
        auto again = brenn::common::msgpack::read_msgpack_value(first.value());
        if (!again.ok() || again.value().remaining != 0) __builtin_trap();
        auto second = brenn::common::msgpack::write_msgpack_value(again.value().value);
        if (!second.ok() || second.value() != first.value()) __builtin_trap();
        // An event written from its bytes is the event written from its value, record and all.
        const auto bytes = body.first(body.size() - value.value().remaining);
        if (const auto event = rec::PackedEvent::of(bytes)) {
          const rec::StreamEvent from_value = rec::server_event(value.value().value);
          const rec::StreamEvent from_bytes = rec::server_event(*event);
          if (from_bytes.packed != from_value.packed || !(from_bytes.record == from_value.record)) __builtin_trap();
        }
      }
      break;
    }
    default: {
      auto value = json::parse_json_value(text);
      if (value.ok()) {
        auto options = rec::read_connect_options(value.value());
        (void)options;
      }
      break;
    }
  }
  return 0;
}
