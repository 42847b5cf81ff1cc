// Arbitrary bytes through the datagram reader; whatever reads must write and read back to the same values,
// and the send path's header rewrite must keep the prefix, the positions and the bytes after the header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brenn/common/datagram/datagram.hpp"

namespace dg = brenn::common::datagram;
namespace mp = brenn::common::msgpack;

namespace {

bool same(const dg::Datagram& a, const dg::Datagram& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<dg::PositionUpdate>(&a)) return x->header == std::get<dg::PositionUpdate>(b).header;
  if (auto* x = std::get_if<dg::Voice>(&a)) {
    const auto& y = std::get<dg::Voice>(b);
    return x->header == y.header && x->frame.sequence_number == y.frame.sequence_number &&
           x->frame.timestamp == y.frame.timestamp && x->frame.is_silent == y.frame.is_silent &&
           std::equal(x->frame.payload.begin(), x->frame.payload.end(), y.frame.payload.begin(), y.frame.payload.end());
  }
  if (auto* x = std::get_if<dg::Socket>(&a)) {
    const auto& y = std::get<dg::Socket>(b);
    return x->address == y.address && x->priority == y.priority && x->label == y.label &&
           std::equal(x->payload.begin(), x->payload.end(), y.payload.begin(), y.payload.end());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto decoded = dg::decode_datagram(input);
  if (decoded.ok() && !std::holds_alternative<dg::Unknown>(decoded.value())) {
    std::vector<std::uint8_t> out;
    mp::Sink sink(out);
    auto written = dg::encode_datagram(decoded.value(), sink);
    // Sockets with a negative priority or label have no wire form; everything else writes.
    // An address read from an int 64 may use more than 53 bits; written back as uint 64 it no longer reads.
    const auto* socket = std::get_if<dg::Socket>(&decoded.value());
    const bool wide_address = socket != nullptr && socket->address.value >= (std::uint64_t{1} << 53);
    if (written.ok() && !wide_address) {
      auto again = dg::decode_datagram(out);
      if (!again.ok() || !same(decoded.value(), again.value())) __builtin_trap();
    } else if (!std::holds_alternative<dg::Socket>(decoded.value())) {
      __builtin_trap();
    }
  }
  // The send path: the rewritten datagram reads back with the new sender, the same prefix, positions and
  // bytes after the header; a datagram without a sender header is not rewritten.
  const auto outgoing = dg::read_outgoing(input);
  auto rewrite = dg::rewrite_sender(outgoing, 0x01020304);
  if (rewrite.has_value() != (outgoing.sender_header() != nullptr)) __builtin_trap();
  if (rewrite) {
    const auto again = dg::read_outgoing(*rewrite);
    const auto* header = again.sender_header();
    if (header == nullptr || header->peer_id != 0x01020304 ||
        !std::ranges::equal(again.split.prefix, outgoing.split.prefix) ||
        !std::ranges::equal(again.after_header, outgoing.after_header) ||
        !std::ranges::equal(again.positions(), outgoing.positions()))
      __builtin_trap();
    // The reading made without reading again is the reading: the cipher seals behind its header end.
    const auto made = dg::read_rewritten(outgoing, *rewrite, 0x01020304);
    if (made.header_end() != again.header_end() || made.after_header.data() != again.after_header.data() ||
        made.sender_header() == nullptr || !(*made.sender_header() == *header))
      __builtin_trap();
    // Written and read in one step, the same bytes with the same reading, which views those bytes.
    const auto stamped = dg::stamp_sender(outgoing, 0x01020304);
    if (!stamped || stamped->bytes != *rewrite || stamped->read.header_end() != again.header_end() ||
        stamped->read.after_header.data() + stamped->read.after_header.size() !=
            stamped->bytes.data() + stamped->bytes.size() ||
        stamped->read.sender_header() == nullptr || !(*stamped->read.sender_header() == *header))
      __builtin_trap();
  }
  return 0;
}
