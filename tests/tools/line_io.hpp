// Line input and output of the test programs the Python tests drive (tests/peers/line_tool.py and the
// probes): commands arrive as lines on stdin, answers and events leave as lines on stdout, bytes travel
// as lowercase hex. Header-only; the programs link the interface target jorv_tool_support.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::tool {

// Writes one line to stdout, whole, under one lock: lines of several threads never interleave. Plain
// write(2): stdio would tie stdout's lock to reads of stdin.
inline void emit(const std::string& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  const std::string out = line + "\n";
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Lowercase hex of the bytes; "" for none.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The same as one word of a line: "-" for none.
inline std::string hex_word(std::span<const std::uint8_t> bytes) { return bytes.empty() ? "-" : hex(bytes); }

// The bytes of a hex word ("-" for none); a trailing odd digit is ignored. The tests send well-formed words.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace jorv::tool
