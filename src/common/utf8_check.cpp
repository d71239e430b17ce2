/*
 * Steps through bytes one character at a time under a single strict rule, sequence_at, on which
 * the validity test, the error texts and the replacing functions all rest. Surrogates in
 * three-byte form fail that rule and are recognised separately by surrogate_at, so callers can
 * tell them from other bad bytes. The replacing functions copy valid input whole and otherwise
 * advance by at least one byte per turn, so they end on any input.
 */
#include "common/utf8_check.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace vt {

namespace {

// The well-formed character at bytes[i]: its length, or 0 and Python's reason.
struct Sequence {
  std::size_t length;
  const char* reason;
};

// The caller keeps i below bytes.size(), as the first byte is read without a check.
Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(bytes[i]);
  size_t extra = 0;
  if (c < 0x80) {
    // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
    return {1, nullptr};
  } else if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2;
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
  } else {
    return {0, "invalid start byte"};
  }
  // The second byte's range also shuts out overlong forms, surrogates and code points
  // beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (c == 0xe0) low = 0xa0;
  if (c == 0xed) high = 0x9f;
  if (c == 0xf0) low = 0x90;
  // F4 90 80 80 would be U+110000, one past the last code point, so the second byte stops at 0x8f.
  if (c == 0xf4) high = 0x8f;
  for (size_t k = 1; k <= extra; ++k) {
    // Bytes are judged in order: E2 82 at the end of the input is cut short, while E2 28 is
    // already a bad continuation.
    if (i + k >= bytes.size()) return {0, "unexpected end of data"};
    const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80) return {0, "invalid continuation byte"};
  }
  return {extra + 1, nullptr};
}

std::string hex_escape(char32_t code_point) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(code_point) & 0xffffu);
  return text;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const Sequence sequence = sequence_at(bytes, i);
    if (!sequence.length) return Utf8Error{i, sequence.reason};
    i += sequence.length;
  }
  return std::nullopt;
}

std::size_t utf8_length_at(std::string_view bytes, std::size_t i) { return sequence_at(bytes, i).length; }

char32_t surrogate_at(std::string_view bytes, std::size_t i) {
  if (i + 2 >= bytes.size() || static_cast<unsigned char>(bytes[i]) != 0xed) return 0;
  const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
  const unsigned char third = static_cast<unsigned char>(bytes[i + 2]);
  if (second < 0xa0 || second > 0xbf || (third & 0xc0) != 0x80) return 0;
  // ED A0 80 gives 0xd000 | 0x800 = U+D800 and ED BF BF gives U+DFFF; a match is thus nonzero,
  // which leaves 0 free to mean none.
  return 0xd000u | ((second & 0x3fu) << 6) | (third & 0x3fu);
}

void check_utf8(std::string_view bytes) {
  const auto error = find_utf8_error(bytes);
  if (!error) return;
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[error->position]));
  raise(ErrorKind::Value, std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                              std::to_string(error->position) + ": " + error->reason);
}

std::string utf8_replace(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t best = 0;
    // The shortest valid prefix is exactly one character, since no part of a longer character is
    // valid alone. A surrogate's three bytes fail one by one here and become three U+FFFD, where
    // utf8_clean writes one.
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (valid_utf8(bytes.substr(i, n))) {
        best = n;
        break;
      }
    }
    if (best) {
      out.append(bytes.substr(i, best));
      i += best;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

namespace {

std::string replace_malformed(std::string_view bytes, bool keep_surrogates) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    if (const size_t length = utf8_length_at(bytes, i)) {
      out.append(bytes.substr(i, length));
      i += length;
    } else if (surrogate_at(bytes, i)) {
      out.append(keep_surrogates ? bytes.substr(i, 3) : "\xef\xbf\xbd");
      i += 3;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string utf8_clean(std::string_view bytes) { return replace_malformed(bytes, false); }

std::string utf8_replace_keep_surrogates(std::string_view bytes) { return replace_malformed(bytes, true); }

void check_encodable(std::string_view text) {
  const auto error = find_utf8_error(text);
  if (!error) return;
  const char32_t first = surrogate_at(text, error->position);
  // This call throws, because the text is known to hold an error, so first is a real surrogate
  // below.
  if (!first) check_utf8(text);
  size_t position = 0;
  // Counting the bytes that are not continuations turns the byte offset into a character index: a
  // two-byte character before the surrogate gives position 1, not 2.
  for (size_t i = 0; i < error->position; ++i) position += (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
  // Python names the whole run of surrogates that its encoder stops at.
  size_t run = 1;
  while (surrogate_at(text, error->position + 3 * run)) ++run;
  const std::string where =
      run == 1 ? "character '" + hex_escape(first) + "' in position " + std::to_string(position)
               : "characters in position " + std::to_string(position) + "-" + std::to_string(position + run - 1);
  raise(ErrorKind::Value, "'utf-8' codec can't encode " + where + ": surrogates not allowed");
}

}  // namespace vt
