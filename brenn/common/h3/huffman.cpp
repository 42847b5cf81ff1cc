#include "brenn/common/h3/huffman.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace brenn::common::h3 {
namespace {

// A binary trie of the code: inner nodes hold child indices, leaves the symbol (negative index).
struct Trie {
  // child[n][bit]: > 0 index of the next inner node, <= 0 leaf holding symbol -value, -1 unused.
  std::vector<std::array<int, 2>> child;
  static constexpr int kUnused = 1 << 20;

  Trie() {
    child.push_back({kUnused, kUnused});
    for (int sym = 0; sym < 257; ++sym) {
      const auto& c = kHuffmanCodes[sym];
      int node = 0;
      for (int i = c.bits - 1; i >= 0; --i) {
        int bit = (c.code >> i) & 1;
        if (i == 0) {
          child[node][bit] = -sym;
        } else {
          if (child[node][bit] == kUnused) {
            child[node][bit] = static_cast<int>(child.size());
            child.push_back({kUnused, kUnused});
          }
          node = child[node][bit];
        }
      }
    }
  }
};

const Trie& trie() {
  static const Trie* t = new Trie();  // never destroyed: pool threads decode while the process exits
  return *t;
}

}  // namespace

std::optional<std::string> huffman_decode(std::span<const std::uint8_t> data) {
  const Trie& t = trie();
  const std::uint64_t bits = 8 * static_cast<std::uint64_t>(data.size());
  std::string out;
  out.reserve(static_cast<std::size_t>(bits / 5));
  std::uint64_t used = 0;  // bits of completely decoded symbols
  std::uint64_t pos = 0;   // next bit to read
  int node = 0;
  // Reading past the end gives one-bits, so the walk always meets the end-of-string code within 30 bits
  // of the end; the bound only guards against a broken table.
  while (pos <= bits + 64) {
    int bit = pos < bits ? (data[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1 : 1;
    ++pos;
    int next = t.child[node][bit];
    if (next == Trie::kUnused) return std::nullopt;
    if (next > 0) {
      node = next;
      continue;
    }
    int sym = -next;
    node = 0;
    if (sym == 256) {
      if (bits - std::min(bits, used) > 7 || used > bits) return std::nullopt;
      return out;
    }
    out.push_back(static_cast<char>(sym));
    used = pos;
  }
  return std::nullopt;
}

}  // namespace brenn::common::h3
