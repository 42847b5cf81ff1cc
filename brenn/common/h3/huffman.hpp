// Decoding of Huffman-coded header strings (RFC 7541, Appendix B).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brenn::common::h3 {

struct HuffmanCode {
  std::uint32_t code;
  std::uint8_t bits;
};
extern const HuffmanCode kHuffmanCodes[257];

// Decodes a Huffman-coded string. Past the last byte the input reads as one-bits; decoding stops at the
// end-of-string code. Returns nothing when the padding is longer than 7 bits (or holds an end-of-string
// code inside the string) or when the last symbol needs bits beyond the string.
std::optional<std::string> huffman_decode(std::span<const std::uint8_t> data);

}  // namespace brenn::common::h3
