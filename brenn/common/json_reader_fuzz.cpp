// Feeds arbitrary bytes to every way of reading JSON: whole values, the document-order tree and the
// token records. Any crash, sanitizer report or inconsistency between the two trees is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brenn/common/json_reader.hpp"
#include "brenn/common/token/claims.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = brenn::common::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_json_value(text);
  auto node = json::parse_node(text);
  if (value.ok() != node.ok()) __builtin_trap();
  if (value.ok()) {
    if (!(node.value().to_value() == value.value())) __builtin_trap();
    // What the writer makes of a parsed value reads back to the same value (floats aside: NaN never
    // comes out of the reader, and every float prints in a form that reads back exactly).
    auto again = json::parse_json_value(base::json::to_string(value.value()));
    if (!again.ok() || !(again.value() == value.value())) __builtin_trap();
  } else if (!(value.error() == node.error())) {
    __builtin_trap();
  }
  (void)brenn::common::token::read_token_claims(text);
  (void)brenn::common::token::read_token_header(text);
  return 0;
}
