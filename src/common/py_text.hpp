#pragma once
// Python's str operations on UTF-8 text, computed natively: no interpreter and no GIL needed,
// so any thread may call them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace vt {

// str() of a decoded JSON value as Python prints the object (None, True, 1.5, [1, 'a']).
std::string py_str(const json::Json& value);

// repr() of a text: in single quotes (double quotes when it holds a single quote and no double
// one), the quote, backslashes and ASCII control characters escaped, so that it stays one line.
std::string py_repr_text(const std::string& text);

// str.strip(): Python's white-space set (ASCII and Unicode spaces) removed at both ends.
std::string py_strip(std::string_view text);

// str.splitlines(): the lines without their ends, split at LF, CR, CR LF, VT, FF, the file,
// group and record separators, NEL, and the line and paragraph separators (U+2028, U+2029).
// Text that is no UTF-8 splits at the ASCII ends only.
std::vector<std::string_view> py_splitlines(std::string_view text);

// str.upper(): the full Unicode upper-case mapping (one character may become up to three, such
// as the sharp s becoming SS); caseless characters and bytes that are no UTF-8 stay as they are.
std::string py_upper(std::string_view text);

// float(value) for a number, a bool or a text that spells one; nothing otherwise.
std::optional<double> py_float(const json::Json& value);

}  // namespace vt
