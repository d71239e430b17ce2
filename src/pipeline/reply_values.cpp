#include "pipeline/reply_values.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "pipeline/mmc_records.hpp"
#include "pipeline/py_protocols.hpp"

namespace py = pybind11;

namespace vt::pipeline {
namespace {

enum class Holds { Text, Number, Box, TextOrNull, NumberOrNull, Whole };

struct KeyRule {
  std::string key;
  Holds holds;
};

const char* description(Holds holds) {
  switch (holds) {
    case Holds::Text: return "a text";
    case Holds::Number: return "a number";
    case Holds::Box: return "four numbers";
    case Holds::TextOrNull: return "a text or null";
    case Holds::NumberOrNull: return "a number or null";
    case Holds::Whole: return "a whole number";
  }
  return "";
}

// An int or a float; booleans and other number types are not numbers of a row.
bool is_number(py::handle value) {
  return (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr());
}

bool is_box(py::handle value) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
  if (PySequence_Fast_GET_SIZE(value.ptr()) != 4) return false;
  for (Py_ssize_t i = 0; i < 4; ++i)
    if (!is_number(PySequence_Fast_GET_ITEM(value.ptr(), i))) return false;
  return true;
}

bool holds(Holds kind, py::handle value) {
  switch (kind) {
    case Holds::Text: return PyUnicode_Check(value.ptr());
    case Holds::Number: return is_number(value);
    case Holds::Box: return is_box(value);
    case Holds::TextOrNull: return value.is_none() || PyUnicode_Check(value.ptr());
    case Holds::NumberOrNull: return value.is_none() || is_number(value);
    case Holds::Whole: return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
  }
  return false;
}

// The row's own keys and the fourteen attribute keys, with what the row holds under each.
const std::vector<KeyRule>& row_rules() {
  static const std::vector<KeyRule> rules = [] {
    std::vector<KeyRule> out{{"ocr", Holds::Text}, {"ocr_conf", Holds::Number},
                             {"ltrb", Holds::Box}, {"ltrb_conf", Holds::Number}};
    for (const char* field : mmc::kFields) {
      const std::string key = std::string("mmc_") + field;
      out.push_back({key, Holds::TextOrNull});
      out.push_back({key + "_conf", Holds::NumberOrNull});
    }
    return out;
  }();
  return rules;
}

// The rule for a key of the row, or none for any other key (keys that are not texts among them).
const KeyRule* rule_for(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return nullptr;
  for (const KeyRule& rule : row_rules())
    if (PyUnicode_CompareWithASCIIString(key.ptr(), rule.key.c_str()) == 0) return &rule;
  return nullptr;
}

}  // namespace

void check_record_values(const py::list& items, std::size_t index) {
  for (py::handle item : items) {
    const std::vector<py::object> pair = unpack_exactly(item, 2);
    const KeyRule* rule = rule_for(pair[0]);
    if (rule && !holds(rule->holds, pair[1]))
      raise(ErrorKind::Type, "record " + std::to_string(index) + " of the reply: '" + rule->key + "' is not " +
                                 description(rule->holds));
  }
}

void check_reply_values(py::handle reply) {
  // The day's figures are named together: a text that speaks of a limit would read as a used-up
  // quota to whoever follows the quota by the error's words.
  const std::pair<const char*, Holds> rules[] = {{"mmc_model_sec", Holds::NumberOrNull},
                                                 {"mmc_request_sec", Holds::NumberOrNull},
                                                 {"mmc_daily_limit", Holds::Whole},
                                                 {"mmc_calls_today", Holds::Whole},
                                                 {"mmc_request_id", Holds::TextOrNull}};
  for (const auto& [key, kind] : rules) {
    const py::str name(key);
    if (!contains(reply, name) || holds(kind, reply[name])) continue;
    if (kind == Holds::Whole) raise(ErrorKind::Type, "the usage figures of the reply are not whole numbers");
    raise(ErrorKind::Type, std::string("'") + key + "' of the reply is not " + description(kind));
  }
}

}  // namespace vt::pipeline
