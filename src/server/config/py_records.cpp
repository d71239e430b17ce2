/*
 * Applies the configuration merge and the environment overrides directly to Python objects through
 * pybind11, without turning the record into JSON. The merge descends where both sides hold dicts
 * and otherwise stores the override's own object. The overrides reuse the shared environment table
 * and convert only each new value to Python.
 */
#include "server/config/py_records.hpp"

#include <string>

#include "common/py_json.hpp"
#include "server/config/server_config.hpp"

namespace py = pybind11;

namespace vt::server_config {
namespace {

void merge_level(py::handle base, py::handle override_) {
  if (!PyDict_Check(override_.ptr())) {
    throw py::type_error(std::string("cannot merge a value of type '") + Py_TYPE(override_.ptr())->tp_name +
                         "' into the configuration: a mapping is required");
  }
  // The items are listed first, as iterating a dict that a callback changes is an error.
  py::list items = py::reinterpret_borrow<py::dict>(override_).attr("items")();
  for (py::handle item : items) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object key = pair[0];
    py::object value = pair[1];
    if (base.contains(key)) {
      py::object current = base[key];
      if (PyDict_Check(current.ptr()) && PyDict_Check(value.ptr())) {
        // Python's recursion limit covers this native recursion too, so very deep or
        // self-containing dicts raise RecursionError before the C++ stack runs out.
        if (Py_EnterRecursiveCall(" while merging the configuration")) throw py::error_already_set();
        try {
          merge_level(current, value);
        } catch (...) {
          // Each successful enter needs one leave, also when the nested merge throws; otherwise
          // the interpreter's depth count would stay raised.
          Py_LeaveRecursiveCall();
          throw;
        }
        Py_LeaveRecursiveCall();
        continue;
      }
    }
    base[key] = value;
  }
}

}  // namespace

void deep_merge_records(py::handle base, py::handle override_) { merge_level(base, override_); }

void apply_env_overrides_to_record(py::handle config) {
  for (size_t row = 0; row < env_override_count(); ++row) {
    auto override_ = read_env_override(row);
    if (!override_) continue;
    // This is the caller's own section object, so the assignment below shows in the record without
    // storing the section back.
    py::object section = config[py::str(override_->section)];
    section[py::str(override_->key)] = vt::json::to_python(override_->value);
  }
}

}  // namespace vt::server_config
