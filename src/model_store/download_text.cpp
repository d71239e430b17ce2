/*
 * Shapes sizes and header text for the download messages, and parses announced sizes strictly,
 * throwing on anything that is not a number in range.
 */
#include "model_store/download_text.hpp"

#include <limits>

#include "common/errors.hpp"
#include "common/number_text.hpp"

namespace vt::model_store {

std::string cut_chars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the cut never splits one: with count 1,
    // "éa" (3 bytes) is cut after byte 2.
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && chars++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::string whole_mb(std::int64_t bytes) {
  constexpr std::int64_t kMebibyte = 1048576;
  std::int64_t whole = bytes / kMebibyte;
  // Division truncates towards zero, so a negative count with a remainder needs one less: -1 byte
  // gives -1.0, not 0.0.
  if (bytes % kMebibyte != 0 && bytes < 0) --whole;
  return fixed(static_cast<double>(whole), 1);
}

std::int64_t parse_size(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string_view s = text;
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::string invalid = "invalid literal for int() with base 10: '" + std::string(text) + "'";
  if (s.empty()) raise(ErrorKind::Value, invalid);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') raise(ErrorKind::Value, invalid);
    // Checked before multiplying: a value that passes can take one more digit, even 9, without
    // wrapping.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) raise(ErrorKind::Value, "size out of range: " + std::string(s));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Bounds the magnitude by the signed maximum, so neither the cast nor the negation overflows.
  if (value > kMax) raise(ErrorKind::Value, "size out of range: " + std::string(s));
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

}  // namespace vt::model_store
