#pragma once
// Number and text formatting of the download console lines.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::model_store {

// The first `count` characters (code points) of UTF-8 text; shorter text is returned whole.
std::string cut_chars(std::string_view text, size_t count);

// A byte count as whole mebibytes with one decimal: the remainder is dropped, so it ends in ".0".
std::string whole_mb(std::int64_t bytes);

// A decimal integer as Python's int() reads it (white space around it, an optional sign).
// Throws vt::Error (Value) for anything else or a value beyond 64 bits.
std::int64_t parse_size(std::string_view text);

}  // namespace vt::model_store
