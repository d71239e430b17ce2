#pragma once
// Python text bound for the console, shown as log lines show theirs (control_escape.hpp): text
// that may quote a client's request then cannot forge a line or drive the operator's terminal.
// GIL held.
#include <pybind11/pybind11.h>

namespace vt::console {

// `text` (a str, lone surrogates allowed) with its control characters escaped; with
// `keep_line_ends`, its "\n" stay line ends.
pybind11::str escaped(pybind11::handle text, bool keep_line_ends = false);

// The text of traceback.format_exception(error), with each message of the exceptions in its chain
// (their str(), notes and a SyntaxError's file name and source line) escaped to single lines, and
// control characters escaped in the rest.
pybind11::str formatted_exception(pybind11::handle error);

// formatted_exception(error) written to sys.stderr, as traceback.print_exception(error) writes it.
void print_exception(pybind11::handle error);

}  // namespace vt::console
