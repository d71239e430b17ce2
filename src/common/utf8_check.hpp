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

// Length of the well-formed character that starts at bytes[i]; 0 when none does.
std::size_t utf8_length_at(std::string_view bytes, std::size_t i);

// The surrogate code point (U+D800..U+DFFF) whose three-byte form, as Python's "surrogatepass"
// writes a lone surrogate, starts at bytes[i]; 0 when none does.
char32_t surrogate_at(std::string_view bytes, std::size_t i);

// The bytes as UTF-8 text for output that must be UTF-8: a surrogate's three-byte form becomes
// one U+FFFD, for the one character it stands for; any other byte that starts no well-formed
// character becomes U+FFFD, as in utf8_replace.
std::string utf8_clean(std::string_view bytes);

// The bytes as text that Python can hold, read as the JSON writer reads them: each well-formed
// character and each surrogate's three-byte form (a lone surrogate) kept, any other byte that
// starts no well-formed character replaced by U+FFFD.
std::string utf8_replace_keep_surrogates(std::string_view bytes);

// Throws vt::Error(Value) with the text of Python's UnicodeEncodeError when `text` holds a
// surrogate in its three-byte form ("'utf-8' codec can't encode character '\ud800' in position
// 0: surrogates not allowed", the position counted in characters), and as check_utf8 does for
// any other byte that is not UTF-8.
void check_encodable(std::string_view text);

}  // namespace vt
