#pragma once
// Environment settings read the way the host reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::env {

// The variable's value, or nothing when it is not set.
std::optional<std::string> get(const char* name);

// The variable's value, or `fallback` when it is not set (an empty value stays empty).
std::string get_or(const char* name, std::string_view fallback);

// Parses text as Python's int() does for base 10: surrounding white space, an optional sign,
// digits with single underscores between them. Nothing when the text is not such a number.
// Values beyond the 32-bit range saturate at its ends.
std::optional<std::int32_t> parse_int(std::string_view text);

// The variable parsed with parse_int(): `fallback` when unset; 0 when it is not an integer.
std::int32_t get_int(const char* name, std::int32_t fallback = 0);

// VANTREL_VERBOSE, read afresh on every call.
inline std::int32_t verbosity() { return get_int("VANTREL_VERBOSE", 0); }

}  // namespace vt::env

namespace vt::env {

// The user's home folder as Python's os.path.expanduser("~") finds it: HOME when set,
// otherwise the password database entry of the current user.
std::string home_dir();

}  // namespace vt::env
