// A line-oriented front of the header-block codec, driven by tests that compare it with an
// independent QPACK implementation.
//   decode: each input line is a block in hex; prints "ok" and name:value pairs in hex, or "error <text>".
//   encode: each input line holds name:value pairs in hex separated by spaces; prints the block in hex.
#include <iostream>
#include <string>

#include "brenn/common/h3/headers.hpp"

using namespace brenn::common;
using namespace brenn::common::h3;

namespace {

// Writes lowercase hex, two digits per byte, high nibble first.
std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // Reads two digits at a time, and a trailing odd digit is ignored. A pair that does not start
  // with a hex digit makes std::stoi throw, which ends the run through main's handler.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

// The function-try-block turns any exception into exit code 1; a wrong argument count exits with
// 2.
int main(int argc, char** argv) try {
  if (argc != 2) {
    std::cerr << "usage: qpack_tool decode|encode\n";
    return 2;
  }
  const std::string mode = argv[1];
  std::string line;
  // Each line is handled on its own. Any mode other than "decode" encodes.
  while (std::getline(std::cin, line)) {
    if (mode == "decode") {
      std::string raw = from_hex(line);
      SpanReader reader({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
      auto block = decode_header_block(reader);
      if (!block) {
        // A block that fails to decode prints its error, and the run goes on with the next line.
        std::cout << "error " << display(block.error()) << "\n";
        continue;
      }
      std::cout << "ok";
      const auto& p = block->pseudo;
      // Pseudo-headers are printed in the same order encode_header_block writes them, followed by
      // the regular fields in insertion order.
      const std::pair<const char*, const std::optional<std::string>*> pseudo[] = {
          {":method", &p.method}, {":scheme", &p.scheme}, {":authority", &p.authority},
          {":path", &p.path},     {":protocol", &p.protocol}, {":status", &p.status}};
      for (const auto& [name, value] : pseudo) {
        if (*value) std::cout << " " << to_hex(name) << ":" << to_hex(**value);
      }
      for (const auto& [name, values] : block->fields.entries()) {
        for (const auto& v : values) std::cout << " " << to_hex(name) << ":" << to_hex(v);
      }
      std::cout << "\n";
    } else {
      HeaderBlock block;
      std::size_t start = 0;
      while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        std::string pair = line.substr(start, end - start);
        // Hex text never contains ':', so the first colon always separates the name from the
        // value.
        std::size_t colon = pair.find(':');
        std::string name = from_hex(pair.substr(0, colon));
        std::string value = from_hex(pair.substr(colon + 1));
        auto& ps = block.pseudo;
        // A pseudo name goes into its slot, and a repeat overwrites the earlier value. Every other
        // name is appended, so repeated names are grouped.
        if (name == ":method") ps.method = value;
        else if (name == ":scheme") ps.scheme = value;
        else if (name == ":authority") ps.authority = value;
        else if (name == ":path") ps.path = value;
        else if (name == ":protocol") ps.protocol = value;
        else if (name == ":status") ps.status = value;
        else block.fields.append(name, value);
        // Moves past the space; at the end of the line this jumps beyond its size and ends the
        // loop.
        start = end + 1;
      }
      ByteBuffer out;
      encode_header_block(block, out);
      std::cout << to_hex({reinterpret_cast<const char*>(out.data()), out.size()}) << "\n";
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "qpack_tool: " << e.what() << "\n";
  return 1;
}
