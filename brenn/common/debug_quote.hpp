// Texts in double quotes with source-code escapes, the way debug forms and "invalid type" messages show
// them: "a\"b\n" for a"b and a newline, \0 for NUL, \u{1f} for other control characters.
#pragma once

#include <string>
#include <string_view>

namespace brenn::common {

std::string debug_quoted(std::string_view text);

}  // namespace brenn::common
