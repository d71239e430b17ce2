#include "common/py_json.hpp"

#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/object_index.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;

namespace vt::json {
namespace {

// Text as UTF-8. Lone surrogates (file names that are not UTF-8 reach Python as such) keep
// their three-byte forms, which the JSON writer escapes as json.dumps does ("\udcff").
std::string utf8_text(py::handle text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

// Text as a str. Lone surrogates come back as such; any other byte that is not UTF-8 (a row of an
// older history database) as U+FFFD, as the JSON writer puts it in a reply.
py::str python_text(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!decoded && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    const std::string readable = vt::utf8_replace_keep_surrogates(text);
    decoded = PyUnicode_DecodeUTF8(readable.data(), static_cast<Py_ssize_t>(readable.size()), "surrogatepass");
  }
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

py::object to_python(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(v.get<bool>());
    case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(v.get<double>());
    case Json::value_t::string: return python_text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out(v.size());
      size_t i = 0;
      for (const auto& item : v) out[i++] = to_python(item);
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it) out[python_text(it.key())] = to_python(it.value());
      return out;
    }
    case Json::value_t::binary: {
      if (is_big_integer(v)) {
        PyObject* number = PyLong_FromString(big_integer_digits(v).c_str(), nullptr, 10);
        if (!number) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(number);
      }
      const auto& data = v.get_binary();
      return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Json::value_t::discarded: break;
  }
  return py::none();
}

namespace {

std::string key_text(py::handle key) {
  if (PyUnicode_Check(key.ptr())) return utf8_text(key);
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
  // int.__repr__, as json.dumps writes any int (it refuses numbers of too many digits).
  PyObject* digits = PyLong_Type.tp_repr(value.ptr());
  if (!digits) throw py::error_already_set();
  return big_integer(py::reinterpret_steal<py::str>(digits).cast<std::string>());
}

// Python's own guard for each nested list or dict, so deep values end in RecursionError at the
// interpreter's limit, as in json.dumps.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class Converter {
 public:
  Json convert(py::handle value) {
    if (value.is_none()) return Json(nullptr);
    if (py::isinstance<py::bool_>(value)) return Json(value.cast<bool>());
    if (PyLong_Check(value.ptr())) return integer(value);
    if (PyFloat_Check(value.ptr())) return Json(value.cast<double>());
    if (PyUnicode_Check(value.ptr())) return Json(utf8_text(value));
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return container(value);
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

 private:
  // A list, tuple or dict: refused when it already lies on the path from the root, as
  // json.dumps refuses it.
  Json container(py::handle value) {
    RecursionGuard guard;
    if (!open_.insert(value.ptr()).second) vt::raise(ErrorKind::Value, "Circular reference detected");
    struct Leave {
      std::unordered_set<PyObject*>& open;
      PyObject* item;
      ~Leave() { open.erase(item); }
    } leave{open_, value.ptr()};
    if (PyDict_Check(value.ptr())) {
      Json out = Json::object();
      ObjectIndex index(out);
      for (auto item : py::reinterpret_borrow<py::dict>(value)) index[key_text(item.first)] = convert(item.second);
      return out;
    }
    Json out = Json::array();
    for (auto item : value) out.push_back(convert(item));
    return out;
  }

  std::unordered_set<PyObject*> open_;
};

}  // namespace

Json from_python(py::handle value) { return Converter().convert(value); }

namespace {

Json python_loads(const std::string& text) {
  vt::GilAcquire gil;
  return from_python(py::module_::import("json").attr("loads")(py::bytes(text)));
}

// Checks every text and key of `value` with check_encodable, without recursion.
void check_texts(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* item = pending.back();
    pending.pop_back();
    if (item->is_string()) {
      check_encodable(item->get_ref<const std::string&>());
    } else if (item->is_object()) {
      for (auto it = item->begin(); it != item->end(); ++it) {
        check_encodable(it.key());
        pending.push_back(&it.value());
      }
    } else if (item->is_array()) {
      for (const Json& member : *item) pending.push_back(&member);
    }
  }
}

}  // namespace

Json parse_as_python(const std::string& text) {
  // Our parser answers the common case; Python is asked only when ours refuses the text, so that
  // what it accepts and its error texts and positions stay Python's.
  try {
    return parse(text);
  } catch (const std::exception&) {
  }
  return python_loads(text);
}

Json parse_utf8_as_python(const std::string& text) {
  // Our parser refuses lone surrogates, so only what Python reads needs the check.
  try {
    return parse(text);
  } catch (const std::exception&) {
  }
  Json value = python_loads(text);
  check_texts(value);
  return value;
}

}  // namespace vt::json
