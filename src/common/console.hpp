#pragma once
// Console output through Python's sys.stdout / sys.stderr, so that it can be captured and
// interleaves correctly with Python's own prints. Each call takes the GIL itself.
#include <string_view>

namespace vt::console {

// ANSI colours used by the library's tagged lines.
inline constexpr std::string_view kGreen = "\x1b[92m";
inline constexpr std::string_view kRed = "\x1b[91m";
inline constexpr std::string_view kCyan = "\x1b[96m";
inline constexpr std::string_view kReset = "\x1b[0m";

// Writes UTF-8 text to sys.stdout (no line end added); flushes when asked.
void write_stdout(std::string_view text, bool flush = false);
// Writes UTF-8 text to sys.stderr (no line end added); flushes when asked.
void write_stderr(std::string_view text, bool flush = false);

// On Windows ("win32"), switches sys.stdout and sys.stderr, where they can be reconfigured, to
// UTF-8 with backslash escapes for characters that cannot be encoded, so that every text reaches
// the console. A stream that is missing or refuses is left as it is. Elsewhere does nothing.
void use_utf8_on_windows();

// Writes colour + tag + text + reset + "\n" to sys.stdout: the library's informational line.
void print_tagged(std::string_view colour, std::string_view tag, std::string_view text);

}  // namespace vt::console
