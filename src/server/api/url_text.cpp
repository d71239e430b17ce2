/*
 * Turns raw request-target text into UTF-8 strings and encodes paths back for output. Query and
 * path decoding both run percent_decode first and utf8_replace second, since a multi-byte
 * character may be spread over several %XX sequences and is whole only after decoding.
 */
#include "server/api/url_text.hpp"

#include "common/utf8_check.hpp"

namespace vt::api {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%4" at the end is copied as it stands, while "%41"
    // gives 4 * 16 + 1 = 65, "A".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_as_space && c == '+' ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      const std::string_view name = piece.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Decoding follows the splitting, so an escaped separator stays data: "a=1%262" is one pair
      // with the value "1&2".
      pairs.emplace_back(vt::utf8_replace(percent_decode(name, true)),
                         vt::utf8_replace(percent_decode(value, true)));
    }
    start = end + 1;
  }
  return pairs;
}

std::string decode_path(std::string_view raw_path) {
  return vt::utf8_replace(percent_decode(raw_path));
}

std::string percent_encode_path(std::string_view path) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, as a negative char would index outside the digits: 0xE9 becomes "%E9". A "%" is
  // encoded too, so encoding twice changes the text.
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace vt::api
