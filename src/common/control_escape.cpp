/*
 * Walks the text once, byte by byte, looking one or two bytes ahead to recognise the multi-byte
 * sequences it replaces.
 */
#include "common/control_escape.hpp"

namespace vt {
namespace {

void append_hex_escape(std::string& out, unsigned code) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
}

}  // namespace

std::string escape_control_characters(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // At the last byte `next` is 0, which matches neither lead-byte test below, so a sequence cut
    // short by the end is copied unchanged.
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {  // U+0080..U+009F
      // After 0xc2 the second byte equals the code point: c2 9b becomes "\x9b".
      append_hex_escape(out, next);
      ++i;
    } else if (byte == 0xe2 && next == 0x80 && i + 2 < utf8.size() &&
               (utf8[i + 2] == '\xa8' || utf8[i + 2] == '\xa9')) {  // U+2028, U+2029
      out += utf8[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(utf8[i]);
    }
  }
  return out;
}

}  // namespace vt
