// The types of unidirectional HTTP/3 streams: the first variable-length integer on every such stream.
#pragma once

#include <cstdint>

namespace brenn::common::h3 {

struct StreamType {
  static constexpr std::uint64_t Control = 0x00;
  static constexpr std::uint64_t Push = 0x01;
  static constexpr std::uint64_t QpackEncoder = 0x02;
  static constexpr std::uint64_t QpackDecoder = 0x03;
  static constexpr std::uint64_t WebTransport = 0x54;  // a WebTransport unidirectional stream
};

}  // namespace brenn::common::h3
