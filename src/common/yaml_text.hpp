#pragma once
// YAML text <-> records. Reading is safe loading: only the standard tags (mappings, lists,
// text, integers, floats, booleans, null) build values; any other tag is refused. Plain
// scalars resolve by the YAML 1.1 rules that Python's safe loader uses (yes/no/on/off are
// booleans, 0x1F and 017 integers, 1.5e+3 a float), except that dates stay text.
#include <string>

#include "common/json_text.hpp"

namespace vt::yaml {

// Parses one YAML document; an empty stream gives null. Integers keep any size (see
// json::big_integer). Time and memory grow linearly with the text. Throws vt::Error(Value) with
// the reader's text on a syntax error, a refused tag, a second document, a character that YAML
// does not allow (NUL and other control characters), nesting past 500 levels, a recursive
// alias, or aliases that expand to too many values.
vt::json::Json parse_yaml(const std::string& text);

// One block-style YAML document with keys in record order. Texts that would read back as
// another type (or fail to read back, as "0x_") are quoted, so parse_yaml(dump_yaml(v)) == v.
// Throws vt::Error(Value) for a text that is not valid UTF-8.
std::string dump_yaml(const vt::json::Json& value);

// The type a plain (unquoted) scalar resolves to: the value, or a string when none applies.
vt::json::Json resolve_plain_scalar(const std::string& text);

}  // namespace vt::yaml
