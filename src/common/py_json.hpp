#pragma once
// Conversion between JSON records and Python objects, at the binding edge.
#include <pybind11/pybind11.h>

#include "common/json_text.hpp"

namespace vt::json {

// dict (in key order), list, str, int (of any size), float, bool or None; texts holding
// surrogate forms come back as the str they were taken from, and any other byte of a text that
// is not UTF-8 as U+FFFD, as the JSON writer writes it (stored text of an older database).
pybind11::object to_python(const Json& value);

// From dict / list / tuple / str / int / float / bool / None (numpy scalars included), as
// json.dumps accepts them: non-text keys become text the way json.dumps writes them, integers
// keep any size, lone surrogates in texts survive. Anything else raises TypeError "Object of
// type X is not JSON serializable"; a list or dict that contains itself raises ValueError
// "Circular reference detected" and nesting past the interpreter's recursion limit raises
// RecursionError, as json.dumps does.
Json from_python(pybind11::handle value);

// The text as Python's json.loads reads it (NaN and Infinity, integers of any length, lone
// surrogate escapes). A text that is not JSON raises Python's json.JSONDecodeError
// (pybind11::error_already_set) with Python's message. Takes the GIL only when our own parser
// refuses the text.
Json parse_as_python(const std::string& text);

// As parse_as_python, for texts that are kept or sent on, which must be UTF-8: a text or key
// holding a surrogate that pairs with none ("\ud800", "\udc00\ud800", or its raw bytes, which
// json.loads lets through) raises vt::Error(Value) with the text of Python's UnicodeEncodeError
// for it ("'utf-8' codec can't encode character '\ud800' in position 0: surrogates not allowed").
Json parse_utf8_as_python(const std::string& text);

}  // namespace vt::json
