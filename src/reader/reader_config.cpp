/*
 * Parses JSON text into a ReaderConfig, checking each field before it is stored. The whole
 * document stays in `raw`, and the fields are read from it in a fixed order, so the first bad one
 * decides the error. An absent key gives a Key error, while a wrong type or range gives a Value
 * error.
 */
#include "reader/reader_config.hpp"

#include <limits>

#include "common/errors.hpp"

namespace vt::reader {
namespace {

using Json = nlohmann::ordered_json;

// The result refers into `doc`, so it is valid only while that document lives unchanged.
const Json& required(const Json& doc, const char* key) {
  auto found = doc.find(key);
  if (found == doc.end()) vt::raise(ErrorKind::Key, std::string("ReaderConfig lacks '") + key + "'");
  return *found;
}

std::vector<float> float_list(const Json& value, const char* key) {
  if (!value.is_array()) vt::raise(ErrorKind::Value, std::string("ReaderConfig '") + key + "' is not a list");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number()) vt::raise(ErrorKind::Value, std::string("ReaderConfig '") + key + "' holds a non-number");
    // Read as double and then narrowed, so whole numbers are accepted as well.
    out.push_back(static_cast<float>(item.get<double>()));
  }
  return out;
}

int positive_int(const Json& value, const char* what) {
  if (!value.is_number_integer()) vt::raise(ErrorKind::Value, std::string("ReaderConfig ") + what + " is not an integer");
  // An unsigned value above the signed 64-bit range turns negative in this conversion and so fails
  // the lower bound below.
  auto n = value.get<std::int64_t>();
  if (n < 1 || n > std::numeric_limits<int>::max()) {
    vt::raise(ErrorKind::Value, std::string("ReaderConfig ") + what + " is out of range");
  }
  return static_cast<int>(n);
}

}  // namespace

ReaderConfig parse_reader_config(std::string_view text, RegionRules rules) {
  ReaderConfig config;
  try {
    config.raw = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    vt::raise_from_current(ErrorKind::Value, "ReaderConfig is not valid UTF-8 JSON");
  }
  // A reference and not a copy, so config.raw must stay untouched while the fields are read.
  const Json& doc = config.raw;
  if (!doc.is_object()) vt::raise(ErrorKind::Value, "ReaderConfig is not a JSON object");

  const Json& vocab = required(doc, "vocab");
  if (!vocab.is_array()) vt::raise(ErrorKind::Value, "ReaderConfig 'vocab' is not a list");
  config.vocab.reserve(vocab.size());
  for (const auto& entry : vocab) {
    if (!entry.is_string()) vt::raise(ErrorKind::Value, "ReaderConfig 'vocab' holds a non-text entry");
    config.vocab.push_back(entry.get<std::string>());
  }

  config.national_mappings = normalize_national_mappings(required(doc, "national_mappings"), rules);
  config.mean = float_list(required(doc, "mean"), "mean");
  config.std = float_list(required(doc, "std"), "std");

  const Json& size = required(doc, "input_size");
  if (!size.is_array() || size.size() != 2) vt::raise(ErrorKind::Value, "ReaderConfig 'input_size' is not [height, width]");
  // Height comes first: [64, 256] means 64 high and 256 wide.
  config.input_height = positive_int(size[0], "input height");
  config.input_width = positive_int(size[1], "input width");

  const Json& max_len = required(doc, "max_seq_length");
  if (!max_len.is_number_integer()) vt::raise(ErrorKind::Value, "ReaderConfig 'max_seq_length' is not an integer");
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
  // compared in its own type. Read as signed, 18446744073709551615 would become -1 and pass;
  // compared as unsigned, it is refused.
  bool in_range = max_len.is_number_unsigned()
                      ? max_len.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                      : max_len.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                            max_len.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  if (!in_range) vt::raise(ErrorKind::Value, "ReaderConfig 'max_seq_length' is out of the 32-bit range");
  // The range test above makes both conversions exact.
  config.max_seq_length = static_cast<std::int32_t>(max_len.get<std::int64_t>());
  return config;
}

}  // namespace vt::reader
