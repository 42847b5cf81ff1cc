// A line-driven program over the datagram codec, so Python tests can cross-check it against an independent
// MessagePack implementation. Each input line is "datagram <hex>": a datagram (no session prefix) read, then
// written again; each output line is "ok <hex>", "ok unknown" (a tag the room does not know) or "err <message>".
#include <iostream>
#include <string>
#include <vector>

#include "brenn/common/datagram/datagram.hpp"
#include "tests/tools/line_io.hpp"

namespace dg = brenn::common::datagram;
namespace mp = brenn::common::msgpack;

namespace {

std::string reencode(const std::vector<std::uint8_t>& arg) {
  auto d = dg::decode_datagram(arg);
  if (!d.ok()) return "err " + d.error().display();
  if (std::holds_alternative<dg::Unknown>(d.value())) return "ok unknown";
  std::vector<std::uint8_t> out;
  mp::Sink sink(out);
  auto w = dg::encode_datagram(d.value(), sink);
  if (!w.ok()) return "err " + w.error().display();
  return "ok " + jorv::tool::hex(out);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    if (line.substr(0, space) != "datagram" || space == std::string::npos) {
      std::cout << "err unknown command\n";
      continue;
    }
    std::cout << reencode(jorv::tool::unhex(line.substr(space + 1))) << '\n';
  }
  return 0;
}
