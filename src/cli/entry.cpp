/*
 * Runs one command line from start to finish. run_main builds the parser, may insert the word read
 * into sys.argv, parses the rest and looks the command up in kDispatch. The handler is fetched by
 * name from the Python module at call time and runs inside run_guarded, which turns ordinary
 * failures into a printed line and exit status 1.
 */
#include "cli/entry.hpp"

#include <string>
#include <utility>
#include <vector>

#include "cli/command_tree.hpp"
#include "cli/path_rewrite.hpp"
#include "cli/py_util.hpp"
#include "cli/version_text.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

struct Route {
  const char* word;
  const char* handler;
};

constexpr Route kDispatch[] = {
    {"gpu-info", "cmd_gpu_info"},       {"gpu-setup", "cmd_gpu_setup"},
    {"mmc-setup", "cmd_mmc_setup"},     {"mmc-backend", "cmd_mmc_backend"},
    {"mmc-uninstall", "cmd_mmc_uninstall"}, {"model-info", "cmd_model_info"},
    {"version", "cmd_version"},         {"server", "cmd_server"},
    {"read", "cmd_read"},
};

// Fields that `read` relies on, added when the parsed record lacks them.
void apply_read_fallbacks(py::handle args) {
  const std::pair<const char*, py::object> fallbacks[] = {
      {"detector_model", py::str("640p_fp32")}, {"ocr_model", py::str("fp32")},
      {"detector_version", py::str("v16")},     {"ocr_version", py::str("v16")},
      {"confidence", py::float_(0.5)},          {"output", py::none()},
      {"json", py::none()},                     {"backend", py::str("cpu")},
  };
  // Only absent attributes are filled; one that exists with the value None keeps it.
  for (const auto& [name, value] : fallbacks)
    if (!py::hasattr(args, name)) py::setattr(args, name, value);
}

// Runs the handler; an interruption or an ordinary failure ends the process with status 1.
void run_guarded(const char* handler, py::handle args) {
  // error_already_set derives from std::exception, so its clause must come first. An exit raised
  // inside one clause is not caught by the other.
  try {
    cli_module().attr(handler)(args);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt is not a subclass of Exception, so the check further down would rethrow it
    // if this one did not come first.
    if (e.matches(PyExc_KeyboardInterrupt)) {
      print_line("\nOperation cancelled.");
      exit_process(1);
    }
    if (!e.matches(PyExc_Exception)) throw;  // SystemExit and other non-ordinary exits
    std::string text = py_args::text(e.value());
    print_line("Error: " + text);
    exit_process(1);
  } catch (const std::exception& e) {
    print_line(std::string("Error: ") + e.what());
    exit_process(1);
  }
}

std::vector<std::string> argv_words(const py::list& argv) {
  std::vector<std::string> words;
  for (py::handle item : argv) words.push_back(py_args::text(item));
  return words;
}

}  // namespace

void run_main() {
  py::object parser = build_parser(version_line());

  py::list argv = py::module_::import("sys").attr("argv");
  // The insertion changes sys.argv itself, so code that reads it later also sees the added word.
  if (is_image_path_line(argv_words(argv))) argv.insert(1, py::str("read"));

  py::object rest = argv[py::slice(1, py::len(argv), 1)];
  py::object args = parser.attr("parse_args")(rest);

  py::object command = attr_or(args, "command", py::none());
  if (command.is_none() || !py::bool_(command)) {
    parser.attr("print_help")();
    exit_process(0);
  }
  const std::string word = py_args::text(command);
  // A word absent from the table runs nothing, and run_main returns normally.
  for (const auto& route : kDispatch) {
    if (word != route.word) continue;
    if (word == "read") apply_read_fallbacks(args);
    run_guarded(route.handler, args);
    return;
  }
}

}  // namespace vt::cli
