#pragma once
// Python text bound for the console, shown as log lines show theirs (control_escape.hpp): text
// that may quote a client's request then cannot forge a line or drive the operator's terminal.
// GIL held.
#include <pybind11/pybind11.h>

namespace vt::console {

// `text` (a str, lone surrogates allowed) with its control characters escaped; with
// `keep_line_ends`, its "\n" stay line ends.
pybind11::str escaped(pybind11::handle text, bool keep_line_ends = false);

// traceback.print_exception(error) to sys.stderr, with each message of the exceptions in its
// chain (their str() and notes) escaped to single lines, and control characters escaped in the rest.
void print_exception(pybind11::handle error);

}  // namespace vt::console
