/*
 * Turns Python record classes into C++ Record descriptions by reading their FIELDS tables. The
 * walk describes one class, then goes on into the classes its fields refer to, with one output
 * list and one set of names shared by all levels of the recursion.
 */
#include "server/api/schema_records.hpp"

#include <set>

#include "common/py_json.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

Kind kind_of(const std::string& name) {
  if (name == "str") return Kind::Text;
  if (name == "int") return Kind::Integer;
  if (name == "float") return Kind::Number;
  if (name == "bool") return Kind::Boolean;
  if (name == "list") return Kind::List;
  return Kind::Object;
}

bool is_class(const py::handle& value) { return PyType_Check(value.ptr()) != 0; }

void collect(const py::handle& record_class, std::vector<Record>& out, std::set<std::string>& seen) {
  const std::string name = py::str(record_class.attr("__name__"));
  // The name goes in before the fields are read, so a class that nests itself, directly or through
  // others, ends the recursion here. Classes are told apart by name alone.
  if (!seen.insert(name).second) return;
  py::object required_marker = py::module_::import(py::str(record_class.attr("__module__")).cast<std::string>().c_str())
                                   .attr("_REQUIRED");
  Record record;
  record.name = name;
  std::vector<py::object> nested;
  for (auto item : record_class.attr("FIELDS").cast<py::dict>()) {
    py::handle field_info = item.second;
    RecordField field;
    field.name = py::str(item.first);
    py::object kind = field_info.attr("kind");
    if (is_class(kind)) {
      field.kind = Kind::Object;
      field.record = py::str(kind.attr("__name__"));
      nested.push_back(kind);
    } else {
      field.kind = kind_of(py::str(kind.attr("name")));
    }
    py::object items = field_info.attr("items");
    // The field keeps the kind found above; `record` names the class of its items.
    if (!items.is_none()) {
      field.record = py::str(items.attr("__name__"));
      nested.push_back(items);
    }
    field.nullable = py::bool_(field_info.attr("optional"));
    py::object default_value = field_info.attr("default");
    // Identity with the module's marker decides, not the value: a default of None is a real
    // default and makes the field optional.
    field.required = default_value.is(required_marker);
    if (!field.required) field.default_value = vt::json::from_python(default_value);
    record.fields.push_back(std::move(field));
  }
  // A class comes before those it nests, so the first entry is the one asked for: A with fields B
  // and C, where B nests D, gives A, B, D, C.
  out.push_back(std::move(record));
  for (const auto& cls : nested) collect(cls, out, seen);
}

}  // namespace

std::vector<Record> records_of(const py::handle& record_class) {
  std::vector<Record> out;
  std::set<std::string> seen;
  collect(record_class, out, seen);
  return out;
}

}  // namespace vt::api
