#include "common/utf8_check.hpp"

#include <cstdio>

#include "common/errors.hpp"

namespace vt {

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t extra = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      return Utf8Error{i, "invalid start byte"};
    }
    // The second byte's range also shuts out overlong forms, surrogates and code points
    // beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= bytes.size()) return Utf8Error{i, "unexpected end of data"};
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80)
        return Utf8Error{i, "invalid continuation byte"};
    }
    i += extra + 1;
  }
  return std::nullopt;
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

}  // namespace vt
