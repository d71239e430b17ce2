#pragma once
// The declarative command tree of vt-anpr and the argparse parser built from it.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pybind11 {
class object;
}

namespace vt::cli {

// Program name of usage lines and parser errors (the distribution name).
inline constexpr std::string_view kProgramName = "vantrel-anpr";
inline constexpr std::string_view kDescription =
    "Vantrel ANPR CLI - License Plate Detection and Recognition";
// Public mirror of the model hub, named in the help of `mmc-setup --hf-endpoint`.
inline constexpr std::string_view kHubMirrorAddress = "https://hf-mirror.com";

enum class ArgKind { Text, Integer, Decimal, Flag };
enum class ArgCount { One, Optional, OneOrMore };

using ArgDefault = std::variant<std::monostate, std::string, long, double>;

// The whole numbers that an integer option takes; a number outside them is a usage error.
struct IntRange {
  long long low;
  long long high;
};

struct ArgDecl {
  std::vector<std::string> forms;  // "--long", "-s", or one positional name
  std::string dest;                // destination field (ignored for positionals)
  ArgKind kind = ArgKind::Text;
  ArgCount count = ArgCount::One;
  ArgDefault default_value;
  std::vector<std::string> choices;  // empty: any value
  std::string help;
  IntRange range{0, 0};  // integer options
};

struct CommandDecl {
  std::string word;
  bool has_help = true;  // false: listed in the usage line only
  std::string help;
  std::vector<ArgDecl> args;
  std::string epilog;        // kept verbatim
  std::string sub_dest;      // field of the sub-command word, when there are sub-commands
  std::string sub_help;      // help text of the sub-command group
  std::vector<CommandDecl> subcommands;
};

// The command words of the top level, in their declared order.
const std::vector<CommandDecl>& command_tree();

// The nine top-level command words.
std::vector<std::string> command_words();

// Builds the argparse parser of the whole tree. `version_line` is printed by --version.
pybind11::object build_parser(const std::string& version_line);

}  // namespace vt::cli
