#pragma once
// Strict UTF-8 validation as Python's decoder applies it: no overlong forms, no surrogates, no
// code points beyond U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vt {

struct Utf8Error {
  std::size_t position;  // of the first byte of the sequence that does not decode
  const char* reason;    // Python's words: "invalid start byte", "invalid continuation byte", "unexpected end of data"
};

// The first place where `bytes` does not decode; nothing when all of it does.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

inline bool valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes); }

// Throws vt::Error(Value) with the text of Python's UnicodeDecodeError ("'utf-8' codec can't
// decode byte 0xff in position 3: invalid start byte") when `bytes` does not decode.
void check_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each byte that starts no well-formed character replaced by U+FFFD.
std::string utf8_replace(std::string_view bytes);

}  // namespace vt
