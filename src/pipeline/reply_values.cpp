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

// A real number other than a boolean: an int, a float, or another type registered as
// numbers.Real (numpy's scalars, which models written in Python hand back).
bool is_number(py::handle value) {
  PyObject* const object = value.ptr();
  if (PyBool_Check(object)) return false;
  if (PyLong_Check(object) || PyFloat_Check(object)) return true;
  if (PyUnicode_Check(object) || value.is_none()) return false;
  static const py::handle real = py::object(py::module_::import("numbers").attr("Real")).release();
  return py::isinstance(value, real) && !py::isinstance<py::bool_>(value);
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
  // A figure alone may be null, as the reply record shows a missing one; the two together are
  // followed as the account's quota, which takes numbers.
  const bool both = contains(reply, py::str("mmc_daily_limit")) && contains(reply, py::str("mmc_calls_today"));
  for (const auto& [key, kind] : rules) {
    const py::str name(key);
    if (!contains(reply, name)) continue;
    const py::object value = reply[name];
    if (holds(kind, value) || (kind == Holds::Whole && !both && value.is_none())) continue;
    if (kind == Holds::Whole) raise(ErrorKind::Type, "the usage figures of the reply are not whole numbers");
    raise(ErrorKind::Type, std::string("'") + key + "' of the reply is not " + description(kind));
  }
}

}  // namespace vt::pipeline
