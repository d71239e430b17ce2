/*
 * Declares the commands and their options as plain C++ data and builds a Python argparse parser
 * from that data through pybind11. make_tree() assembles the declarations with small helpers such
 * as text() and flag(), and command_tree() keeps the one result for build_parser() and
 * command_words(). build_parser() makes the top-level parser, then add_commands() goes through the
 * tree, calling add_argument() for each declaration and itself for nested commands. Building the
 * parser needs a running interpreter and the GIL; reading the tree needs neither.
 */
#include "cli/command_tree.hpp"

#include <climits>

#include <pybind11/pybind11.h>

#include "cli/server_help.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

using K = ArgKind;
using C = ArgCount;

// ArgDecl is filled by position here, so the values must follow the order of its members. The
// range is left out and stays {0, 0}, as it is read for integer options only.
ArgDecl text(std::vector<std::string> forms, std::string dest, std::string help,
             ArgDefault def = {}, std::vector<std::string> choices = {}) {
  return {std::move(forms), std::move(dest), K::Text, C::One, std::move(def), std::move(choices),
          std::move(help)};
}

// The ranges of the integer options: what the command that takes the number can use. A port or a
// process id of 0 stays accepted, as the commands read it as "none given"; a line count may be
// negative (all lines but the first ones).
constexpr IntRange kPortRange{0, 65535};
constexpr IntRange kPidRange{0, INT_MAX};
constexpr IntRange kThreadsRange{1, INT_MAX};
// Leaving out LLONG_MIN means that any accepted count can be negated without overflow.
constexpr IntRange kLinesRange{-LLONG_MAX, LLONG_MAX};

// argparse applies the type to command-line text and to string defaults, so a numeric default such
// as 50L is not compared with the range. The declaration itself has to keep it inside.
ArgDecl integer(std::vector<std::string> forms, std::string dest, std::string help, IntRange range,
                ArgDefault def = {}) {
  return {std::move(forms), std::move(dest), K::Integer, C::One, std::move(def), {},
          std::move(help), range};
}

// No default is declared, so an omitted port arrives as None and can be told from a typed one. A
// default port named in a help text is not set by the parser.
ArgDecl port(std::vector<std::string> forms, std::string dest, std::string help) {
  return integer(std::move(forms), std::move(dest), std::move(help), kPortRange);
}

ArgDecl threads(std::string help) { return integer({"--workers", "--threads"}, "threads", std::move(help), kThreadsRange); }

ArgDecl flag(std::vector<std::string> forms, std::string dest, std::string help) {
  return {std::move(forms), std::move(dest), K::Flag, C::One, {}, {}, std::move(help)};
}

// The name serves as both form and dest. It must not start with a dash, since add_argument() would
// then declare an option.
ArgDecl positional(std::string name, ArgCount count, std::string help, ArgDefault def = {},
                   std::vector<std::string> choices = {}) {
  return {{name}, name, K::Text, count, std::move(def), std::move(choices), std::move(help)};
}

CommandDecl command(std::string word, std::string help, std::vector<ArgDecl> args = {}) {
  CommandDecl decl;
  decl.word = std::move(word);
  decl.help = std::move(help);
  decl.args = std::move(args);
  return decl;
}

std::vector<ArgDecl> server_connection() {
  return {text({"--host"}, "host", "Server host"), port({"--port"}, "port", "Server port")};
}

CommandDecl server_command() {
  CommandDecl server = command("server", "Manage ANPR REST API server");
  server.epilog = std::string(server_help_epilog());
  // The nested word needs a field of its own, or it would overwrite the outer one. For "server
  // logs -n 20", command is "server", server_command is "logs" and lines is 20; a bare "server"
  // leaves server_command at None.
  server.sub_dest = "server_command";
  server.sub_help = "Server commands";
  // The stop command stores --port as target_port, while the other sub-commands with that option
  // use port, so code that reads the parsed values must follow the dest names.
  server.subcommands = {
      command("start", "Start the ANPR server",
              {text({"--host"}, "host", "Host to bind to (default: 127.0.0.1)"),
               port({"--port"}, "port", "Port (default: 8000)"),
               flag({"--daemon", "-d"}, "daemon", "Run in background"),
               threads("Worker thread pool size (default: 4)"),
               text({"--config"}, "config", "Path to server_config.yaml")}),
      command("stop", "Stop the background server",
              {flag({"--force", "-f"}, "force", "Force kill (SIGKILL)"),
               port({"--port"}, "target_port", "Stop server on this port"),
               integer({"--pid"}, "target_pid", "Stop server with this PID", kPidRange),
               flag({"--all"}, "stop_all", "Stop all running ANPR servers")}),
      command("restart", "Restart the server",
              {text({"--host"}, "host", "Host to bind to"), port({"--port"}, "port", "Port"),
               threads("Worker thread pool size")}),
      command("status", "Check if server is running"),
      command("list", "List all running ANPR server instances"),
      command("upgrade", "Upgrade package and restart server",
              {text({"--host"}, "host", "Host after restart"),
               port({"--port"}, "port", "Port after restart"),
               text({"--pip-args"}, "pip_args", "Extra pip arguments")}),
      command("logs", "View server logs",
              {integer({"--lines", "-n"}, "lines", "Number of lines", kLinesRange, 50L),
               flag({"--follow", "-f"}, "follow", "Tail logs")}),
      command("detect", "Send image(s) to running server for detection",
              {positional("images", C::OneOrMore, "Image file(s) or glob patterns"),
               flag({"--mmc"}, "mmc", "Include MMC enrichment (make, model, color)"),
               text({"--region"}, "region", "OCR region for this request"),
               text({"--host"}, "host", "Server host (default: 127.0.0.1)"),
               port({"--port"}, "port", "Server port (default: 8000)")}),
      command("health", "Show server health status", server_connection()),
      command("mmc", "MMC status and quota", server_connection()),
      command("region", "View/change server default region",
              {positional("name", C::Optional,
                          "New region (univ, euplus, eu, asia, na, korea, china, japan, or "
                          "2-letter country code)"),
               text({"--host"}, "host", "Server host"), port({"--port"}, "port", "Server port")}),
  };
  return server;
}

std::vector<CommandDecl> make_tree() {
  CommandDecl read = command(
      "read", "",
      {positional("input", C::OneOrMore, "Input image file(s) or directory"),
       text({"--detector-model"}, "detector_model", "Detector model (v16: 320p_fp32, 640p_fp32)",
            std::string("640p_fp32")),
       text({"--ocr-model"}, "ocr_model", "OCR model (v16: fp32, int8)", std::string("fp32")),
       text({"--region"}, "region", "Region (eup/na/kr/cn/jp/univ or country code)",
            std::string("univ")),
       text({"--detector-version"}, "detector_version", "Detector version (default: v16)",
            std::string("v16"), {"v14", "v16"}),
       text({"--ocr-version"}, "ocr_version", "OCR version (default: v16)", std::string("v16"),
            {"v14", "v15", "v16"}),
       text({"--backend"}, "backend", "Backend (default: cpu)", std::string("cpu"),
            {"cpu", "cuda", "directml"}),
       {{"--confidence"}, "confidence", K::Decimal, C::One, 0.5, {},
        "Min confidence threshold (default: 0.5)"},
       text({"--output"}, "output", "Save annotated image"),
       text({"--json"}, "json", "Save results as JSON")});
  // Makes add_commands() omit the help key altogether. An empty help text would still give the
  // command a line in the list, as argparse tests for the key and not for its content.
  read.has_help = false;

  // This order is also the order of the help listing and of command_words().
  return {
      command("gpu-info", "Display GPU/CUDA information"),
      command("gpu-setup", "Install/switch GPU backend (cuda, directml, cpu)",
              {positional("gpu_target", C::Optional, "Backend to install (default: cuda)",
                          std::string("cuda"), {"cuda", "gpu", "directml", "cpu"})}),
      command("model-info", "Show available models, regions, and backends"),
      command("version", "Show version information"),
      command("mmc-setup", "Install local MMC deps and download the on-device VLM model",
              {text({"--hf-endpoint"}, "hf_endpoint",
                    "HuggingFace endpoint mirror (e.g. " + std::string(kHubMirrorAddress) + ")"),
               text({"--server-bin"}, "server_bin",
                    "Path to an existing llama.cpp llama-server binary"),
               text({"--llama-variant"}, "llama_variant",
                    "Prebuilt llama-server variant to install (default: auto)",
                    std::string("auto"), {"auto", "cpu", "vulkan", "cuda", "metal"}),
               text({"--llama-tag"}, "llama_tag",
                    "Pin a llama.cpp release tag (e.g. b10068); default: latest"),
               flag({"--skip-llama"}, "skip_llama",
                    "Do not auto-install llama-server, only report its status"),
               flag({"--no-download"}, "no_download",
                    "Do not download the model (still sets up llama-server)")}),
      command("mmc-backend", "View/switch MMC backend (cloud | local)",
              {positional("backend", C::Optional, "Backend to use (omit to show current)", {},
                          {"cloud", "local"}),
               text({"--host"}, "host", "Running server host (for live switch)"),
               port({"--port"}, "port", "Running server port (for live switch)")}),
      command("mmc-uninstall", "Cleanly remove the on-device MMC llama-server and/or model",
              {flag({"--all"}, "all", "Also remove the downloaded VLM model (~/.vantrel/models/vlm)"),
               flag({"--models-only"}, "models_only",
                    "Remove only the VLM model, keep the llama-server binary"),
               flag({"-y", "--yes"}, "yes", "Do not prompt for confirmation")}),
      std::move(read),
      server_command(),
  };
}

// argparse expands %-formats in help texts; the declared texts are literal.
std::string literal_help(const std::string& help) {
  std::string out;
  for (char c : help) {
    // Doubling the sign cancels the expansion: "50%" is passed as "50%%" and printed as "50%".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The `type` of an integer option: int() of the text as argparse applies it (a text that is no
// whole number reads "invalid int value"), then the range, whose breach argparse reports as
// "argument --port: 70000 is out of range (0 to 65535)".
py::object ranged_int(IntRange range) {
  py::object to_int = py::module_::import("builtins").attr("int");
  py::object type_error = py::module_::import("argparse").attr("ArgumentTypeError");
  // The function is named "int" because argparse puts the converter's __name__ into its "invalid
  // int value" message. The captured objects are references that live as long as the converter.
  return py::cpp_function(
      [to_int, type_error, range](const py::object& text) -> py::object {
        // A ValueError from int() crosses this code as a C++ exception and becomes the Python
        // error again, which argparse reports as a usage error.
        py::object value = to_int(text);
        // Python integers are compared, because the typed number can be too large for long long.
        // Casting first would fail before the range message could be built.
        const bool below = PyObject_RichCompareBool(value.ptr(), py::int_(range.low).ptr(), Py_LT) == 1;
        const bool above = PyObject_RichCompareBool(value.ptr(), py::int_(range.high).ptr(), Py_GT) == 1;
        if (below || above) {
          const std::string message = py::str(value).cast<std::string>() + " is out of range (" +
                                      std::to_string(range.low) + " to " + std::to_string(range.high) + ")";
          // argparse prints the message of an ArgumentTypeError, while for a ValueError it would
          // print its own "invalid int value" text.
          PyErr_SetString(type_error.ptr(), message.c_str());
          throw py::error_already_set();
        }
        return value;
      },
      py::name("int"));
}

// The alternative held by the variant decides the Python type; the empty one becomes None.
py::object default_object(const ArgDefault& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return py::str(*s);
  if (const auto* i = std::get_if<long>(&value)) return py::int_(*i);
  if (const auto* d = std::get_if<double>(&value)) return py::float_(*d);
  return py::none();
}

void add_argument(py::object& parser, const ArgDecl& decl) {
  py::tuple forms(decl.forms.size());
  for (size_t i = 0; i < decl.forms.size(); ++i) forms[i] = py::str(decl.forms[i]);
  // rfind() with position 0 looks at the first character only. The first form decides for the
  // whole declaration, so forms must not be empty or mix options with positionals.
  const bool is_positional = decl.forms.front().rfind('-', 0) != 0;

  py::dict kwargs;
  // argparse takes the name of a positional as its dest and raises an error when dest is given as
  // well.
  if (!is_positional) kwargs["dest"] = decl.dest;
  // store_true accepts no type, nargs or choices, so these are set in the other branch alone. An
  // absent flag reads False.
  if (decl.kind == ArgKind::Flag) {
    kwargs["action"] = "store_true";
  } else {
    py::object builtins = py::module_::import("builtins");
    // A declaration that leaves its range at {0, 0} would accept only 0.
    if (decl.kind == ArgKind::Integer) kwargs["type"] = ranged_int(decl.range);
    if (decl.kind == ArgKind::Decimal) kwargs["type"] = builtins.attr("float");
    // ArgCount::One sets no nargs and yields a single value, while OneOrMore yields a list even
    // for one word.
    if (decl.count == ArgCount::Optional) kwargs["nargs"] = "?";
    if (decl.count == ArgCount::OneOrMore) kwargs["nargs"] = "+";
    if (!std::holds_alternative<std::monostate>(decl.default_value))
      kwargs["default"] = default_object(decl.default_value);
    // An empty choices list would make argparse refuse any value, so the key is left out.
    if (!decl.choices.empty()) {
      py::list choices;
      for (const auto& c : decl.choices) choices.append(c);
      kwargs["choices"] = choices;
    }
  }
  kwargs["help"] = literal_help(decl.help);
  parser.attr("add_argument")(*forms, **kwargs);
}

void add_commands(py::object& parser, const std::string& dest, const std::string& group_help,
                  const std::vector<CommandDecl>& commands, const py::object& formatter) {
  // argparse allows one sub-command group per parser, so all commands of a level go into this one.
  // It is not marked required, and a missing word leaves dest at None.
  py::object group = parser.attr("add_subparsers")(py::arg("dest") = dest,
                                                    py::arg("help") = literal_help(group_help));
  for (const auto& decl : commands) {
    py::dict kwargs;
    // Sub-parsers do not inherit this setting. Without it, read would accept "--conf" for
    // "--confidence".
    kwargs["allow_abbrev"] = false;
    kwargs["formatter_class"] = formatter;
    if (decl.has_help) kwargs["help"] = literal_help(decl.help);
    // The epilog bypasses literal_help(), as argparse expands percent formats there only when the
    // text contains %(prog). Doubled signs would otherwise be printed doubled.
    if (!decl.epilog.empty()) kwargs["epilog"] = decl.epilog;
    py::object sub = group.attr("add_parser")(decl.word, **kwargs);
    for (const auto& arg : decl.args) add_argument(sub, arg);
    // Nested parsers are filled the same way at any depth; a command without children ends the
    // recursion and gets no group.
    if (!decl.subcommands.empty())
      add_commands(sub, decl.sub_dest, decl.sub_help, decl.subcommands, formatter);
  }
}

}  // namespace

const std::vector<CommandDecl>& command_tree() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. The tree holds no Python objects and can outlive the interpreter.
  static const std::vector<CommandDecl> tree = make_tree();
  return tree;
}

std::vector<std::string> command_words() {
  std::vector<std::string> words;
  for (const auto& decl : command_tree()) words.push_back(decl.word);
  return words;
}

py::object build_parser(const std::string& version_line) {
  py::object argparse = py::module_::import("argparse");
  // Keeps the line breaks of description and epilog, which the default formatter would rewrap. It
  // is handed down to each sub-parser, as they do not inherit it.
  py::object formatter = argparse.attr("RawDescriptionHelpFormatter");
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("prog") = std::string(kProgramName),
      py::arg("description") = std::string(kDescription), py::arg("formatter_class") = formatter,
      py::arg("allow_abbrev") = false);
  parser.attr("add_argument")("--version", py::arg("action") = "version",
                              py::arg("version") = version_line);
  add_commands(parser, "command", "Available commands", command_tree(), formatter);
  return parser;
}

}  // namespace vt::cli
