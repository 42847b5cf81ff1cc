// A line-driven program over the record codecs, so Python tests can cross-check them against an
// independent MessagePack implementation. Each input line is "<command> <hex>"; each output line is
// "ok <result>" or "err <message>". Results are hex bytes unless stated.
//
//   call <json>         the call read from JSON text, written as MessagePack
//   hello <json>        the authorization read from JSON text; a hello is written as BidiHello::Room
//   join <json>         the hello a join sends for an authorization text (user data as bytes)
//   uni-write <a,p,l>   UniHello::Socket written (decimal address, priority, label as text, hex-encoded)
//   uni-read <mp>       the socket hello read: "ok <address> <priority> <label>"
//   response <mp>       the hello response read: "ok Ok" or "ok Rejected <hex message>"
//   frame <bytes>       the length of the first complete frame, or "wait"
//   value <bytes>       one MessagePack value read, then written again: "ok <hex> <bytes left>"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "brenn/common/msgpack/stream.hpp"
#include "brenn/common/msgpack/value.hpp"
#include "brenn/common/records/json_records.hpp"
#include "brenn/common/records/records.hpp"
#include "tests/tools/line_io.hpp"

namespace rec = brenn::common::records;
namespace mp = brenn::common::msgpack;

namespace {

using jorv::tool::hex;

bool unhex(const std::string& text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

std::string run(const std::string& command, const std::vector<std::uint8_t>& arg) {
  const std::string text(arg.begin(), arg.end());
  std::vector<std::uint8_t> out;
  if (command == "call") {
    auto call = rec::parse_call(text);
    if (!call.ok()) return "err " + call.error().display();
    if (!rec::write_call(call.value(), out).ok()) return "err write";
    return "ok " + hex(out);
  }
  if (command == "hello" || command == "join") {
    rec::HelloRoom hello;
    if (command == "hello") {
      auto auth = rec::parse_authorization(text);
      if (!auth.ok()) return "err " + auth.error().display();
      if (auto* token = std::get_if<rec::AuthorizationToken>(&auth.value())) return "ok token " + token->token;
      hello = std::get<rec::HelloRoom>(auth.value());
    } else {
      auto h = rec::hello_from_authorization(text);
      if (!h.ok()) return "err " + h.error().display();
      hello = h.value();
    }
    if (!rec::write_bidi_hello(hello, out).ok()) return "err write";
    return "ok " + hex(out);
  }
  if (command == "uni-write") {
    std::istringstream in(text);
    unsigned long long address = 0;
    long long priority = 0, label = 0;
    char comma = 0;
    if (!(in >> address >> comma >> priority >> comma >> label)) return "err bad arguments";
    rec::HelloSocket h{brenn::common::SocketAddress{address}, static_cast<std::int32_t>(priority),
                       static_cast<std::int32_t>(label)};
    if (!rec::write_uni_hello(h, out).ok()) return "err write";
    return "ok " + hex(out);
  }
  if (command == "uni-read") {
    auto h = rec::read_uni_hello(arg);
    if (!h.ok()) return "err " + h.error().display();
    return "ok " + std::to_string(h.value().address.value) + " " + std::to_string(h.value().priority) + " " +
           std::to_string(h.value().label);
  }
  if (command == "response") {
    auto r = rec::read_bidi_hello_response(arg);
    if (!r.ok()) return "err " + r.error().display();
    if (r.value().kind == rec::BidiHelloResponse::Kind::Ok) return "ok Ok";
    return "ok Rejected " + hex(std::vector<std::uint8_t>(r.value().message.begin(), r.value().message.end()));
  }
  if (command == "frame") {
    auto n = mp::measure_frame(arg);
    if (!n.ok()) return "err " + n.error().display();
    if (!n.value()) return "ok wait";
    return "ok " + std::to_string(*n.value());
  }
  if (command == "value") {
    auto v = mp::read_msgpack_value(arg);
    if (!v.ok()) return "err " + v.error().display();
    auto bytes = mp::write_msgpack_value(v.value().value);
    if (!bytes.ok()) return "err " + bytes.error().display();
    return "ok " + hex(bytes.value()) + " " + std::to_string(v.value().remaining);
  }
  return "err unknown command";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    std::vector<std::uint8_t> arg;
    if (space != std::string::npos && !unhex(line.substr(space + 1), arg)) {
      std::cout << "err bad hex\n";
      continue;
    }
    std::cout << run(command, arg) << '\n';
  }
  return 0;
}
