/*
 * Looks up environment variables, turns their text into 32-bit integers and finds the home folder.
 * get_int chains get and parse_int, which trims both ends with the two space helpers, reads sign
 * and digits in one pass and clamps at the end. Lookups are not cached: each one calls getenv
 * again.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <limits>

namespace vt::env {
namespace {

// White space as Python's str.strip() sees it in the ASCII range and the common Unicode
// separators that int() also skips (UTF-8 encoded).
size_t skip_space_prefix(std::string_view s, size_t i) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
      ++i;
    } else if (c == 0xc2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xa0)) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The backward twin of skip_space_prefix. 0x85 and 0xa0 count only after 0xc2, because they also
// end other characters, such as c3 a0 ("à").
size_t strip_space_suffix(std::string_view s, size_t end) {
  while (end > 0) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
      --end;
    } else if (end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xc2 && (c == 0x85 || c == 0xa0)) {
      end -= 2;
    } else {
      break;
    }
  }
  return end;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string get_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

std::optional<std::int32_t> parse_int(std::string_view text) {
  size_t i = skip_space_prefix(text, 0);
  size_t end = strip_space_suffix(text, text.size());
  // For text that is all white space `i` reaches the size and `end` reaches 0, hence >= and not
  // ==.
  if (i >= end) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= end) return std::nullopt;
  // 2^31, the magnitude of the smallest result, so -2147483648 is read exactly before the sign is
  // applied.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  bool previous_digit = false;
  for (; i < end; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // Past the limit the value stops growing, at no more than 21474836489, but the scan goes on:
      // a long number with a stray letter still gives nothing instead of a saturated value.
      if (value <= kLimit) value = value * 10 + (c - '0');
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < end && text[i + 1] >= '0' && text[i + 1] <= '9') {
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t get_int(const char* name, std::int32_t fallback) {
  auto value = get(name);
  if (!value) return fallback;
  return parse_int(*value).value_or(0);
}

}  // namespace vt::env

#include <pwd.h>
#include <unistd.h>

namespace vt::env {

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) {
    // Trailing slashes go, but a lone "/" stays; an empty HOME is returned empty, without asking
    // the password database.
    std::string value(home);
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
  }
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "~";
}

}  // namespace vt::env
