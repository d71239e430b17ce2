/*
 * Checks that vt::escape_control_characters turns control characters and Unicode line separators
 * into visible escapes and returns other text unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/control_escape.hpp"

// Each control character a line could carry, as one log line shows it.
TEST(ControlEscape, ShowsControlCharactersEscaped) {
  // The NUL case passes its length because a plain literal would end at the NUL; the split literal
  // keeps the 2 out of the hex escape before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AB12\r\n[02:00:00] [+] Server ready", "AB12\\r\\n[02:00:00] [+] Server ready"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"\xc2\x85next \xc2\x9b" "2J \xc2\x80\xc2\x9f", "\\x85next \\x9b2J \\x80\\x9f"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(vt::escape_control_characters(text), shown) << shown;
}

TEST(ControlEscape, LeavesOtherTextAsItIs) {
  // U+00A0, U+2027 and U+202A sit just outside the escaped ranges; malformed UTF-8 also passes
  // through.
  for (const std::string text : {"Watchlist: added '12\xea\xb0\x80 3456' [stolen]", "caf\xc3\xa9 \xc2\xa0\xc2\xa9",
                                 "\xe2\x80\xa7\xe2\x80\xaa", "back\\slash \\x1b", "\xff\xc2", ""})
    EXPECT_EQ(vt::escape_control_characters(text), text);
}
