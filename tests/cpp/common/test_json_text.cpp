// The JSON writer is compared with Python's own json module inside the embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;
using vt::json::DumpOptions;
using vt::json::Json;

namespace {

py::object python_value(const char* expression) { return py::eval(expression); }

std::string python_dumps(py::handle value, int indent, bool ensure_ascii) {
  py::object json = py::module_::import("json");
  py::object indent_arg = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  return json.attr("dumps")(value, py::arg("indent") = indent_arg, py::arg("ensure_ascii") = ensure_ascii)
      .cast<std::string>();
}

}  // namespace

TEST(JsonDumps, MatchesPythonForRecordsInEveryLayout) {
  const char* values[] = {
      "{'b': 1, 'a': [1, 2.5, None, True, False], 'c': {}}",
      "[[], {}, [[]], {'x': {'y': []}}]",
      "{'text': 'caf\\u00e9 \\u4e2d \\U0001f697 \"q\" \\\\ \\n\\r\\t\\b\\f \\x01 \\x7f'}",
      "[0.1, 1.0, -0.0, 1e16, 1e15, 123456789.125, 0.0001, 0.00001, 1e-300, 5e-324, 1.7976931348623157e308]",
      "[float('nan'), float('inf'), -float('inf'), 2**63 - 1, -2**63, 2**64 - 1]",
      "{1: 'int key', 2.5: 'float key', True: 'bool', None: 'none'}",
      "'plain'",
      "(1, 2)",
  };
  for (const char* expression : values) {
    py::object value = python_value(expression);
    Json record = vt::json::from_python(value);
    for (int indent : {-1, 0, 2}) {
      for (bool ascii : {true, false}) {
        EXPECT_EQ(vt::json::dumps(record, DumpOptions{indent, ascii}), python_dumps(value, indent, ascii))
            << expression << " indent=" << indent << " ascii=" << ascii;
      }
    }
  }
}

TEST(JsonDumps, FloatReprMatchesPythonOnManyValues) {
  py::object random = py::module_::import("random");
  random.attr("seed")(7);
  for (int i = 0; i < 2000; ++i) {
    double exponent = random.attr("uniform")(-30, 30).cast<double>();
    double value = random.attr("random")().cast<double>() * std::pow(10.0, exponent);
    std::string expected = py::repr(py::float_(value)).cast<std::string>();
    ASSERT_EQ(vt::json::float_repr(value), expected);
  }
}

TEST(JsonRecords, RoundTripKeepsKeyOrderAndTypes) {
  py::object value = python_value("{'z': 1, 'a': 1.0, 'm': [True, None, 'x']}");
  py::object back = vt::json::to_python(vt::json::from_python(value));
  EXPECT_TRUE(back.equal(value));
  EXPECT_EQ(py::repr(back).cast<std::string>(), py::repr(value).cast<std::string>());
}

TEST(JsonRecords, UnserialisableObjectsRaiseTypeError) {
  try {
    vt::json::from_python(python_value("object()"));
    FAIL() << "no error";
  } catch (const vt::Error& e) {
    EXPECT_EQ(e.kind(), vt::ErrorKind::Type);
    EXPECT_STREQ(e.what(), "Object of type object is not JSON serializable");
  }
}

TEST(JsonParse, KeepsOrderAndReportsBadText) {
  Json parsed = vt::json::parse("{\"b\": 1, \"a\": 2}");
  EXPECT_EQ(parsed.begin().key(), "b");
  EXPECT_THROW(vt::json::parse("{bad"), vt::Error);
}

TEST(JsonRecords, BinaryValuesBecomeBytes) {
  Json blob = Json::binary({0x00, 0xff, 0x41});
  py::object value = vt::json::to_python(blob);
  EXPECT_TRUE(py::isinstance<py::bytes>(value));
  EXPECT_EQ(value.cast<std::string>(), std::string("\x00\xff" "A", 3));
}
