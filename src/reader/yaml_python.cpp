/*
 * Parses YAML text and rebuilds the tree as Python objects: maps become dicts, sequences lists,
 * and scalars are typed by their tag or, without one, by their spelling. The conversion recurses
 * through convert and creates Python objects throughout, so the caller must hold the interpreter
 * lock.
 */
#include "reader/yaml_python.hpp"

#include <regex>
#include <string>

#include <pybind11/pybind11.h>
#include <yaml-cpp/yaml.h>

#include "common/errors.hpp"

namespace py = pybind11;

namespace vt::reader {
namespace {

constexpr std::string_view kStandardTag = "tag:yaml.org,2002:";

std::string without_underscores(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

bool is_one_of(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (text == w) return true;
  }
  return false;
}

// The implicit resolvers of YAML 1.1 for plain scalars (as a safe loader applies them).
py::object resolve_plain(const std::string& text) {
  if (is_one_of(text, {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) return py::bool_(true);
  if (is_one_of(text, {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) return py::bool_(false);
  if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return py::none();

  // Compiled once and matched against the whole scalar, so a number followed by other text stays
  // text.
  static const std::regex binary("[-+]?0b[0-1_]+");
  static const std::regex octal("[-+]?0[0-7_]+");
  static const std::regex decimal("[-+]?(0|[1-9][0-9_]*)");
  static const std::regex hexadecimal("[-+]?0x[0-9a-fA-F_]+");
  static const std::regex real(
      "[-+]?([0-9][0-9_]*)\\.[0-9_]*([eE][-+][0-9]+)?|\\.[0-9_]+([eE][-+][0-9]+)?|[-+]?([0-9][0-9_]*)([eE][-+][0-9]+)");
  static const std::regex infinity("[-+]?\\.(inf|Inf|INF)");
  static const std::regex not_a_number("\\.(nan|NaN|NAN)");

  py::object builtin_int = py::module_::import("builtins").attr("int");
  // Splits off the sign before dropping the two-character base prefix: "-0x1F" becomes "-1F" in
  // base 16, which is -31. Python's int does the conversion, so large values do not overflow.
  auto integer = [&](std::string digits, int base) {
    std::string sign;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      sign = digits.substr(0, 1);
      digits = digits.substr(1);
    }
    if (base == 2 || base == 16) digits = digits.substr(2);
    return builtin_int(sign + without_underscores(digits), base);
  };
  if (std::regex_match(text, binary)) return integer(text, 2);
  if (std::regex_match(text, hexadecimal)) return integer(text, 16);
  if (std::regex_match(text, decimal)) return integer(text, 10);
  // "010" is read as 8, while "08" fits no number pattern and stays text.
  if (std::regex_match(text, octal)) return integer(text, 8);
  // The pattern wants a sign in the exponent: "1e+5" is a float, "1e5" stays text.
  if (std::regex_match(text, real)) return py::float_(std::stod(without_underscores(text)));
  if (std::regex_match(text, infinity)) {
    return py::float_(text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (std::regex_match(text, not_a_number)) return py::float_(std::numeric_limits<double>::quiet_NaN());
  return py::str(text);
}

py::object convert(const YAML::Node& node);

py::object convert_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // Keeps a quoted "yes" or "123" as text, without the plain scalar rules.
  if (tag == "!") return py::str(text);  // quoted
  if (tag.empty() || tag == "?") return resolve_plain(text);
  if (tag.compare(0, kStandardTag.size(), kStandardTag) == 0) {
    std::string kind = tag.substr(kStandardTag.size());
    if (kind == "str") return py::str(text);
    if (kind == "int" || kind == "float" || kind == "bool" || kind == "null") {
      py::object value = resolve_plain(text);
      // Python's bool is a subclass of int, so it is excluded explicitly. An integer tagged as
      // float, such as 3, becomes 3.0.
      if (kind == "float" && py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
        return py::float_(value);
      }
      return value;
    }
  }
  vt::raise(ErrorKind::Value, "could not determine a constructor for the tag '" + tag + "'");
}

py::object convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      if (node.Tag() == "!") return py::str("");
      return py::none();
    case YAML::NodeType::Scalar:
      return convert_scalar(node);
    case YAML::NodeType::Sequence: {
      py::list list;
      for (const auto& item : node) list.append(convert(item));
      return list;
    }
    case YAML::NodeType::Map: {
      py::dict dict;
      // A repeated key overwrites the earlier value. A key that is itself a list or map is
      // unhashable, so Python raises an error.
      for (const auto& item : node) dict[convert(item.first)] = convert(item.second);
      return dict;
    }
  }
  return py::none();
}

}  // namespace

py::object yaml_to_python(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    vt::raise(ErrorKind::Value, std::string("invalid YAML: ") + e.what());
  }
  // Outside the try block, so errors from the conversion keep their own text.
  return convert(root);
}

}  // namespace vt::reader
