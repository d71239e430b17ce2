/*
 * Builds a Python dict subclass at run time by calling type(), attaches attribute access as C++
 * functions, and wraps parsed documents in it. The class is created on first use and shared by
 * later calls.
 */
#include "reader/dot_map.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace vt::reader {

py::object dot_map_class() {
  // A raw pointer has no destructor, so nothing tries to drop the reference after the interpreter
  // has shut down.
  static PyObject* cls = nullptr;  // kept for the life of the process, as module classes are
  if (cls) return py::reinterpret_borrow<py::object>(cls);

  py::dict namespace_;
  namespace_["__module__"] = "vantrel_anpr.vantrel_anpr_r";
  namespace_["__doc__"] = "A dict whose top-level items are also attributes.";
  py::object type = py::module_::import("builtins").attr("type");
  py::object created = type("_DotMap", py::make_tuple(py::module_::import("builtins").attr("dict")), namespace_);

  // __getattr__ runs only when normal lookup fails, so the dict's own operations stay reachable.
  created.attr("__getattr__") = py::cpp_function(
      [](py::object self, py::object name) { return self[name]; }, py::name("__getattr__"), py::is_method(created),
      py::arg("name"));
  created.attr("__setattr__") = py::cpp_function(
      [](py::object self, py::object name, py::object value) { self[name] = value; }, py::name("__setattr__"),
      py::is_method(created), py::arg("name"), py::arg("value"));
  created.attr("__delattr__") = py::cpp_function(
      [](py::object self, py::object name) {
        if (PyObject_DelItem(self.ptr(), name.ptr()) != 0) throw py::error_already_set();
      },
      py::name("__delattr__"), py::is_method(created), py::arg("name"));
  created.attr("toDict") = py::cpp_function(
      [](py::object self) {
        // PyDict_Copy returns a plain dict even for a subclass; nested values are shared with the
        // original.
        auto copy = py::reinterpret_steal<py::dict>(PyDict_Copy(self.ptr()));
        if (!copy) throw py::error_already_set();
        return copy;
      },
      py::name("toDict"), py::is_method(created));
  // Stored only once the class is complete, so a failure above leaves the pointer null and the
  // next call starts again.
  cls = created.release().ptr();
  return py::reinterpret_borrow<py::object>(cls);
}

py::object make_dot_map(const py::handle& document) {
  if (!PyDict_Check(document.ptr())) {
    throw py::type_error("a configuration document must be a mapping, not " +
                         py::str(py::type::of(document).attr("__name__")).cast<std::string>());
  }
  // Only the top level is converted: for {"a": {"b": 1}}, d.a works but gives a plain dict, so
  // d.a.b fails.
  return dot_map_class()(document);
}

}  // namespace vt::reader
