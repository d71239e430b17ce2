#pragma once
// Text meant for one line of a console or log file, with the characters that would break the line
// or drive a terminal shown escaped: C0 controls and DEL as "\n", "\r", "\t" or "\xhh", C1
// controls (U+0080..U+009F) as "\xhh", the line and paragraph separators as "\u2028" and
// "\u2029". Everything else, bytes that are no UTF-8 included, passes as it is.
#include <string>
#include <string_view>

namespace vt {

std::string escape_control_characters(std::string_view utf8);

}  // namespace vt
