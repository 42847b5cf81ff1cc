// Feeds arbitrary stream bytes to the frame reader in chunks of the sizes it asks for (cut shorter by the
// input's first byte), checking that it never reads past what it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "brenn/common/h3/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brenn::common;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 7;
  h3::FrameReader reader;
  std::size_t pos = 1;
  while (pos < size) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({reader.want(), step, size - pos}));
    auto out = reader.push(Bytes::copy_from(std::span(data + pos, take)));
    pos += take;
    if (out && out->ok()) (void)h3::debug(out->value());
    if (out && !out->ok()) (void)out->error().display();
    if (out && !out->ok() && out->error().kind == h3::FrameError::TooLarge) break;
  }
  (void)reader.finish();
  return 0;
}
