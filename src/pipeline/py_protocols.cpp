/*
 * Applies Python's unpacking and membership rules to caller objects, with failures leaving as
 * Python exceptions.
 */
#include "pipeline/py_protocols.hpp"

#include <string>

#include "common/errors.hpp"

namespace py = pybind11;

namespace vt::pipeline {

std::vector<py::object> unpack_exactly(py::handle iterable, std::size_t count) {
  std::vector<py::object> items;
  items.reserve(count);
  for (py::handle item : py::iter(iterable)) {
    // Checked before storing, so at most one surplus item is drawn and even an endless iterator
    // stops: with count 4, the fifth item raises.
    if (items.size() == count)
      raise(ErrorKind::Value, "too many values to unpack (expected " + std::to_string(count) + ")");
    items.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (items.size() != count)
    raise(ErrorKind::Value, "not enough values to unpack (expected " + std::to_string(count) +
                                ", got " + std::to_string(items.size()) + ")");
  return items;
}

bool contains(py::handle container, py::handle item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  // A negative result means a Python exception is already pending.
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace vt::pipeline
