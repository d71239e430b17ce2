#include "common/yaml_text.hpp"

#include <cmath>
#include <limits>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"

namespace vt::yaml {
namespace {

using Json = vt::json::Json;

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";
constexpr int kMaxDepth = 500;
constexpr long kMaxNodes = 1'000'000;  // aliases can multiply a short file's values

const std::regex& bool_pattern() {
  static const std::regex re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return re;
}
const std::regex& int_pattern() {
  static const std::regex re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return re;
}
const std::regex& float_pattern() {
  static const std::regex re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return re;
}
const std::regex& null_pattern() {
  static const std::regex re("~|null|Null|NULL|");
  return re;
}

std::string without_underscores(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// A base-60 number of YAML 1.1 ("1:30:05" is 5405), each part read by `part`.
template <class T, class ReadPart>
T sexagesimal(const std::string& text, ReadPart part) {
  T value = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) colon = text.size();
    value = value * 60 + part(text.substr(start, colon - start));
    start = colon + 1;
  }
  return value;
}

[[noreturn]] void bad_value(const std::string& kind, const std::string& text) {
  vt::raise(ErrorKind::Value, "invalid " + kind + " value: '" + text + "'");
}

Json construct_int(const std::string& source) {
  std::string text = without_underscores(source);
  int sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.erase(0, 1);
  }
  if (text.empty()) bad_value("int", source);
  try {
    if (text == "0") return 0;
    if (text.rfind("0b", 0) == 0) return sign * std::stoll(text.substr(2), nullptr, 2);
    if (text.rfind("0x", 0) == 0) return sign * std::stoll(text.substr(2), nullptr, 16);
    if (text[0] == '0') return sign * std::stoll(text, nullptr, 8);
    if (text.find(':') != std::string::npos)
      return sign * sexagesimal<long long>(text, [](const std::string& part) { return std::stoll(part); });
    size_t used = 0;
    long long value = std::stoll(text, &used, 10);
    if (used != text.size()) bad_value("int", source);
    return sign * value;
  } catch (const std::out_of_range&) {
    // Beyond 64 bits: keep the magnitude as a float rather than failing the whole file.
    return sign * std::stod(text);
  } catch (const std::invalid_argument&) {
    bad_value("int", source);
  }
}

Json construct_float(const std::string& source) {
  std::string text = ascii_lower(without_underscores(source));
  double sign = 1;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    if (text[0] == '-') sign = -1;
    text.erase(0, 1);
  }
  if (text == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (text == ".nan") return std::numeric_limits<double>::quiet_NaN();
  try {
    if (text.find(':') != std::string::npos)
      return sign * sexagesimal<double>(text, [](const std::string& part) { return std::stod(part); });
    size_t used = 0;
    double value = std::stod(text, &used);
    if (used != text.size()) bad_value("float", source);
    return sign * value;
  } catch (const std::out_of_range&) {
    return sign * std::strtod(text.c_str(), nullptr);
  } catch (const std::invalid_argument&) {
    bad_value("float", source);
  }
}

Json construct_bool(const std::string& source) {
  const std::string lower = ascii_lower(source);
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  bad_value("bool", source);
}

std::string tag_name(const std::string& tag) {
  if (tag.rfind(kTagPrefix, 0) == 0) return tag.substr(std::char_traits<char>::length(kTagPrefix));
  return {};
}

[[noreturn]] void refuse_tag(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  vt::raise(ErrorKind::Value, "could not determine a constructor for the tag '" + node.Tag() + "' (line " +
                                  std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                                  ")");
}

Json scalar_value(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "!") return text;
  if (tag == "?" || tag.empty()) return resolve_plain_scalar(text);
  const std::string name = tag_name(tag);
  if (name == "str") return text;
  if (name == "int") return construct_int(text);
  if (name == "float") return construct_float(text);
  if (name == "bool") return construct_bool(text);
  if (name == "null") return nullptr;
  refuse_tag(node);
}

struct Converter {
  long nodes = 0;

  Json convert(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) vt::raise(ErrorKind::Value, "the document is nested too deeply");
    if (++nodes > kMaxNodes) vt::raise(ErrorKind::Value, "the document expands to too many values");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (!tag.empty() && tag != "?" && tag != "!" && tag_name(tag) != "null") {
          if (tag_name(tag) == "str") return "";
          refuse_tag(node);
        }
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar_value(node);
      case YAML::NodeType::Sequence: {
        if (tag != "?" && tag != "!" && !tag.empty() && tag_name(tag) != "seq") refuse_tag(node);
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (tag != "?" && tag != "!" && !tag.empty() && tag_name(tag) != "map") refuse_tag(node);
        Json out = Json::object();
        for (const auto& entry : node) {
          if (is_merge_key(entry.first)) merge_into(out, entry.second, depth + 1);
        }
        for (const auto& entry : node) {
          if (!is_merge_key(entry.first)) out[key_text(entry.first)] = convert(entry.second, depth + 1);
        }
        return out;
      }
    }
    return nullptr;
  }

  static bool is_merge_key(const YAML::Node& key) {
    return key.Type() == YAML::NodeType::Scalar && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // "<<: *base" or "<<: [*a, *b]": the named mappings' entries come first and the mapping's own
  // entries override them; among several, an earlier one overrides a later one.
  void merge_into(Json& out, const YAML::Node& value, int depth) {
    std::vector<YAML::Node> sources;
    if (value.IsMap()) {
      sources.push_back(value);
    } else if (value.IsSequence()) {
      for (const auto& item : value) {
        if (!item.IsMap()) vt::raise(ErrorKind::Value, "a merge list may hold only mappings");
        sources.insert(sources.begin(), item);
      }
    } else {
      vt::raise(ErrorKind::Value, "a merge key needs a mapping or a list of mappings");
    }
    for (const auto& source : sources) {
      Json merged = convert(source, depth);
      for (auto& [key, item] : merged.items()) out[key] = item;
    }
  }

  // Record keys are text: a scalar key is kept as written.
  static std::string key_text(const YAML::Node& key) {
    if (key.Type() == YAML::NodeType::Null) return "null";
    if (key.Type() != YAML::NodeType::Scalar) {
      const YAML::Mark mark = key.Mark();
      vt::raise(ErrorKind::Value, "found an unhashable key (line " + std::to_string(mark.line + 1) + ")");
    }
    return key.Scalar();
  }
};

// Texts a YAML 1.2 reader would take for something other than a string; quoted as well, so
// that other tools read the file the same way.
bool looks_typed_elsewhere(const std::string& text) {
  static const std::regex re(
      "[-+]?(?:\\.[0-9]+|[0-9]+(?:\\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?|0o[0-7]+|[-+]?\\.(?:inf|Inf|INF)"
      "|[yYnN]|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}.*");
  return std::regex_match(text, re);
}

std::string float_text(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  std::string text = vt::json::float_repr(value);
  // A float must keep its point to read back as a float under the YAML 1.1 rules.
  if (text.find('.') == std::string::npos) {
    size_t e = text.find('e');
    if (e == std::string::npos) {
      text += ".0";
    } else {
      text.insert(e, ".0");
    }
  }
  return text;
}

// Plain texts that read back as something else than themselves: "<<" is the merge key, and a
// carriage return in a plain scalar is read as a line break and folded away.
bool plain_changes_meaning(const std::string& text) {
  return text == "<<" || text.find('\r') != std::string::npos;
}

void emit_string(YAML::Emitter& out, const std::string& text) {
  const bool keep_plain =
      resolve_plain_scalar(text).is_string() && !looks_typed_elsewhere(text) && !plain_changes_meaning(text);
  if (!keep_plain) out << YAML::DoubleQuoted;
  out << text;
}

void emit(YAML::Emitter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      out << YAML::Block << YAML::BeginMap;
      for (const auto& [key, item] : value.items()) {
        out << YAML::Key;
        emit_string(out, key);
        out << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      return;
    case Json::value_t::array:
      if (value.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      out << YAML::Block << YAML::BeginSeq;
      for (const auto& item : value) emit(out, item);
      out << YAML::EndSeq;
      return;
    case Json::value_t::string:
      emit_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out << std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out << std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out << float_text(value.get<double>());
      return;
    case Json::value_t::null:
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Json resolve_plain_scalar(const std::string& text) {
  if (std::regex_match(text, null_pattern())) return nullptr;
  if (std::regex_match(text, bool_pattern())) return construct_bool(text);
  if (std::regex_match(text, int_pattern())) return construct_int(text);
  if (std::regex_match(text, float_pattern())) return construct_float(text);
  return text;
}

Json parse_yaml(const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& error) {
    vt::raise(ErrorKind::Value, error.what());
  }
  if (documents.empty()) return nullptr;
  if (documents.size() > 1) {
    vt::raise(ErrorKind::Value, "expected a single document in the stream, but found another document");
  }
  Converter converter;
  return converter.convert(documents.front(), 0);
}

std::string dump_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  emit(out, value);
  if (!out.good()) vt::raise(ErrorKind::Value, "could not write YAML: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace vt::yaml
