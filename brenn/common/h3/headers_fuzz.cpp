// Decodes arbitrary bytes as a header block and re-encodes whatever decodes: the result must decode to
// the same block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "brenn/common/h3/headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brenn::common;
  SpanReader reader({data, size});
  auto block = h3::decode_header_block(reader);
  if (!block) return 0;
  ByteBuffer again;
  h3::encode_header_block(*block, again);
  SpanReader back(again);
  auto round = h3::decode_header_block(back);
  if (!round || !(*round == *block)) std::abort();
  return 0;
}
