#pragma once
// Small helpers shared by the command handlers: printing, the module object, process exit.
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vt::cli {

// Import path of the command-line module; handlers look names up through it at call time.
inline constexpr const char* kModuleName = "vantrel_anpr.vantrel_anpr_cli";

// The command-line module object.
pybind11::module_ cli_module();

// Writes text and a line end to standard output.
void print_line(std::string_view text);


// Ends the process as Python does: raises SystemExit(status).
[[noreturn]] void exit_process(int status);

// getattr(obj, name, fallback).
pybind11::object attr_or(pybind11::handle obj, const char* name, pybind11::object fallback);

}  // namespace vt::cli
