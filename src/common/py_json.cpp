#include "common/py_json.hpp"

#include <cmath>
#include <string>

#include "common/errors.hpp"

namespace py = pybind11;

namespace vt::json {

py::object to_python(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(v.get<double>());
    case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out(v.size());
      size_t i = 0;
      for (const auto& item : v) out[i++] = to_python(item);
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = to_python(it.value());
      return out;
    }
    case Json::value_t::binary: {
      const auto& data = v.get_binary();
      return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Json::value_t::discarded: break;
  }
  return py::none();
}

namespace {

std::string key_text(py::handle key) {
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  if (key.is_none()) return "null";
  if (py::isinstance<py::bool_>(key)) return key.cast<bool>() ? "true" : "false";
  if (PyFloat_Check(key.ptr())) {
    double d = key.cast<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    return float_repr(d);
  }
  if (PyLong_Check(key.ptr())) return py::str(key).cast<std::string>();
  std::string type = py::str(py::type::handle_of(key).attr("__name__")).cast<std::string>();
  vt::raise(ErrorKind::Type, "keys must be str, int, float, bool or None, not " + type);
}

Json integer(py::handle value) {
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow == 0) {
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Json(static_cast<std::int64_t>(n));
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
    if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(u));
    PyErr_Clear();
  }
  vt::raise(ErrorKind::Value, "integer out of range for JSON record: " + py::str(value).cast<std::string>());
}

}  // namespace

Json from_python(py::handle value) {
  if (value.is_none()) return Json(nullptr);
  if (py::isinstance<py::bool_>(value)) return Json(value.cast<bool>());
  if (PyLong_Check(value.ptr())) return integer(value);
  if (PyFloat_Check(value.ptr())) return Json(value.cast<double>());
  if (py::isinstance<py::str>(value)) return Json(value.cast<std::string>());
  if (PyDict_Check(value.ptr())) {
    Json out = Json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      out[key_text(item.first)] = from_python(item.second);
    }
    return out;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    Json out = Json::array();
    for (auto item : value) out.push_back(from_python(item));
    return out;
  }
  // numpy scalars and other number-likes that json would refuse are still taken by value here:
  // numpy.bool_, numpy integers and numpy floats.
  if (py::object numpy = py::module_::import("sys").attr("modules").attr("get")("numpy"); !numpy.is_none()) {
    if (py::isinstance(value, numpy.attr("bool_"))) return Json(value.attr("__bool__")().cast<bool>());
    if (py::isinstance(value, numpy.attr("integer"))) return integer(value.attr("__index__")());
    if (py::isinstance(value, numpy.attr("floating"))) return Json(value.attr("__float__")().cast<double>());
  }
  std::string type = py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
  vt::raise(ErrorKind::Type, "Object of type " + type + " is not JSON serializable");
}

}  // namespace vt::json
