#include "common/utf8_check.hpp"

namespace vt {
namespace {

// Length of the valid UTF-8 sequence that starts at bytes[i]; 0 when there is none, with `bad`
// the length of the longest prefix that could have begun one (at least 1) and `reason` why.
size_t sequence_at(std::string_view bytes, size_t i, size_t& bad, const char*& reason) {
  const unsigned char c = static_cast<unsigned char>(bytes[i]);
  size_t extra = 0;
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    extra = 1;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2;
  } else if (c >= 0xf0 && c <= 0xf4) {
    extra = 3;
  } else {
    bad = 1;
    reason = "invalid start byte";
    return 0;
  }
  // The second byte's range also shuts out overlong forms, surrogates and code points
  // beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xbf;
  if (c == 0xe0) low = 0xa0;
  if (c == 0xed) high = 0x9f;
  if (c == 0xf0) low = 0x90;
  if (c == 0xf4) high = 0x8f;
  for (size_t k = 1; k <= extra; ++k) {
    if (i + k >= bytes.size()) {
      bad = k;
      reason = "unexpected end of data";
      return 0;
    }
    const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80) {
      bad = k;
      reason = "invalid continuation byte";
      return 0;
    }
  }
  return extra + 1;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const char* reason = nullptr;
    const size_t n = sequence_at(bytes, i, bad, reason);
    if (n == 0) return Utf8Error{i, reason};
    i += n;
  }
  return std::nullopt;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const char* reason = nullptr;
    const size_t n = sequence_at(bytes, i, bad, reason);
    if (n > 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      i += bad;
    }
  }
  return out;
}

}  // namespace vt
