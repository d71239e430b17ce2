#include "pipeline/reply_values.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "pipeline/mmc_records.hpp"
#include "pipeline/py_protocols.hpp"

namespace py = pybind11;

namespace vt::pipeline {
namespace {

enum class Holds { Text, Number, Box, TextOrNull, NumberOrNull, WholeOrNull, Single };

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
    case Holds::WholeOrNull: return "a whole number or null";
    case Holds::Single: return "a single value";
  }
  return "";
}

// isinstance(value, numbers.<abstract_class>): numpy registers its scalar types there.
bool is_instance_of_numbers(py::handle value, const char* abstract_class) {
  return py::isinstance(value, py::module_::import("numbers").attr(abstract_class));
}

// The plain int or float of a real number other than a boolean: an int or a float as it is,
// a subclass of either (numpy.float64) or another type registered as numbers.Integral or
// numbers.Real (numpy's other scalars, fractions) converted. Nothing for any other value.
std::optional<py::object> plain_number(py::handle value) {
  PyObject* const object = value.ptr();
  if (PyBool_Check(object) || PyUnicode_Check(object) || value.is_none()) return std::nullopt;
  if (PyLong_CheckExact(object) || PyFloat_CheckExact(object)) return py::reinterpret_borrow<py::object>(value);
  if (PyFloat_Check(object)) return py::float_(PyFloat_AS_DOUBLE(object));
  if (PyLong_Check(object) || is_instance_of_numbers(value, "Integral")) {
    PyObject* const index = PyNumber_Index(object);
    if (!index) throw py::error_already_set();
    const py::object whole = py::reinterpret_steal<py::object>(index);
    // int subclasses keep their type through __index__: int() gives the plain int.
    return PyLong_CheckExact(index) ? whole : py::object(py::int_(whole));
  }
  if (is_instance_of_numbers(value, "Real")) return py::object(py::float_(py::reinterpret_borrow<py::object>(value)));
  return std::nullopt;
}

// A number that is whole, as a plain int: 1000 and 1000.0 alike.
std::optional<py::object> whole_number(py::handle value) {
  std::optional<py::object> number = plain_number(value);
  if (!number || PyLong_CheckExact(number->ptr())) return number;
  const double real = PyFloat_AS_DOUBLE(number->ptr());
  if (!std::isfinite(real) || std::trunc(real) != real) return std::nullopt;
  PyObject* const whole = PyLong_FromDouble(real);
  if (!whole) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(whole);
}

// A list or tuple of four numbers, of the same kind with plain numbers (the same object when
// they already are).
std::optional<py::object> box(py::handle value) {
  const bool is_list = PyList_Check(value.ptr());
  if (!is_list && !PyTuple_Check(value.ptr())) return std::nullopt;
  if (PySequence_Fast_GET_SIZE(value.ptr()) != 4) return std::nullopt;
  std::vector<py::object> numbers;
  bool changed = false;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    py::handle item = PySequence_Fast_GET_ITEM(value.ptr(), i);
    std::optional<py::object> number = plain_number(item);
    if (!number) return std::nullopt;
    changed = changed || !number->is(item);
    numbers.push_back(std::move(*number));
  }
  if (!changed) return py::reinterpret_borrow<py::object>(value);
  py::list plain;
  for (py::object& number : numbers) plain.append(std::move(number));
  if (is_list) return py::object(std::move(plain));
  return py::object(py::tuple(plain));
}

// The value as the row or output takes it under a key that holds `kind`; nothing when it
// cannot hold it.
std::optional<py::object> taken(Holds kind, py::handle value) {
  const py::object same = py::reinterpret_borrow<py::object>(value);
  switch (kind) {
    case Holds::Text:
      if (PyUnicode_Check(value.ptr())) return same;
      return std::nullopt;
    case Holds::Number: return plain_number(value);
    case Holds::Box: return box(value);
    case Holds::TextOrNull:
      if (value.is_none() || PyUnicode_Check(value.ptr())) return same;
      return std::nullopt;
    case Holds::NumberOrNull:
      if (value.is_none()) return same;
      return plain_number(value);
    case Holds::WholeOrNull:
      if (value.is_none()) return same;
      return whole_number(value);
    case Holds::Single:
      if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBool_Check(value.ptr())) return same;
      return plain_number(value);
  }
  return std::nullopt;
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

// What the output holds under a top-level key it takes over: the seconds a number or null; the
// day's figures a whole number or null (an account without a daily limit has none); the
// service's request id any single value, as the service gives it.
Holds reply_rule(std::string_view key) {
  if (key == "mmc_request_id") return Holds::Single;
  if (key == "mmc_daily_limit" || key == "mmc_calls_today") return Holds::WholeOrNull;
  return Holds::NumberOrNull;
}

}  // namespace

py::list taken_record_items(const py::list& items, std::size_t index) {
  py::list out;
  for (py::handle item : items) {
    const std::vector<py::object> pair = unpack_exactly(item, 2);
    const KeyRule* rule = rule_for(pair[0]);
    std::optional<py::object> value = rule ? taken(rule->holds, pair[1]) : plain_number(pair[1]);
    if (!value && rule)
      raise(ErrorKind::Type, "record " + std::to_string(index) + " of the reply: '" + rule->key + "' is not " +
                                 description(rule->holds));
    out.append(py::make_tuple(pair[0], value ? *value : pair[1]));
  }
  return out;
}

py::list taken_reply_values(py::handle reply) {
  py::list out;
  for (const char* key : mmc::kCopiedReplyKeys) {
    const py::str name(key);
    if (!contains(reply, name)) continue;
    const Holds holds = reply_rule(key);
    std::optional<py::object> value = taken(holds, reply[name]);
    if (value) {
      out.append(py::make_tuple(name, *value));
    } else if (holds == Holds::WholeOrNull) {
      // The day's figures are named together: a text that speaks of a limit would read as a
      // used-up quota to whoever follows the quota by the error's words.
      raise(ErrorKind::Type, "the usage figures of the reply are not whole numbers");
    } else {
      raise(ErrorKind::Type, std::string("'") + key + "' of the reply is not " + description(holds));
    }
  }
  return out;
}

}  // namespace vt::pipeline
