// Arbitrary datagrams into a decoder, interleaved with pops of odd sizes: no crash, no read past a buffer,
// every failure an error value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mirk/audio/pipeline/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto decoder = mirk::audio::AudioDecoder::create(44100, true, std::nullopt).value();
  static std::vector<float> out(882 * 2);
  std::span<const std::uint8_t> input(data, size);
  // The first byte picks how much to pop after the push.
  std::size_t pop = size > 0 ? (static_cast<std::size_t>(input[0]) * 14) & ~std::size_t{1} : 0;
  (void)decoder.push(input.subspan(size > 0 ? 1 : 0));
  (void)decoder.pop(std::span<float>(out.data(), std::min(pop, out.size())));
  return 0;
}
