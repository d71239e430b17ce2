// The JSON writer is compared with Python's own json module inside the embedded interpreter.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "common/errors.hpp"
#include "common/json_text.hpp"
#include "common/object_index.hpp"
#include "common/py_json.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;
using vt::json::DumpOptions;
using vt::json::Json;

namespace {

// Escapes in the expressions are written with a double backslash so that Python, not C++,
// interprets them.
py::object python_value(const char* expression) { return py::eval(expression); }

// Reference output from Python; a negative indent stands for None, the one-line layout.
std::string python_dumps(py::handle value, int indent, bool ensure_ascii) {
  py::object json = py::module_::import("json");
  py::object indent_arg = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  return json.attr("dumps")(value, py::arg("indent") = indent_arg, py::arg("ensure_ascii") = ensure_ascii)
      .cast<std::string>();
}

}  // namespace

TEST(JsonDumps, MatchesPythonForRecordsInEveryLayout) {
  // The numbers sit at the edges of formatting and range: Python writes 1e15 in full but 1e16 with
  // an exponent, 5e-324 is the smallest positive double, and 2**63 - 1, -2**63 and 2**64 - 1 bound
  // the 64-bit integers. The tuple must come out as a list.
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
    // Drawing the exponent evenly from -30 to 30 spreads the values over many magnitudes, so both
    // plain and exponent notation occur; the fixed seed makes a failure repeatable.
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
  // Equality alone is not enough: Python dicts compare equal in any key order, and 1 equals 1.0
  // and True. The repr shows order and types.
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
  // The literal is split so that A is not taken as another digit of the hex escape, and the length
  // keeps the leading zero byte.
  EXPECT_EQ(value.cast<std::string>(), std::string("\x00\xff" "A", 3));
}

TEST(JsonParse, ReadsAsPythonsJsonLoads) {
  // A repeated key keeps its first place and takes the last value; big integers stay integers.
  Json parsed = vt::json::parse(R"({"b": 1, "a": 2, "b": 3, "n": [18446744073709551616, -9223372036854775809, 2]})");
  // The two long numbers are 2^64 and -2^63 - 1, one past the 64-bit ranges, so falling back to a
  // double would lose digits and show up in the repr.
  py::object loads = py::module_::import("json").attr("loads");
  py::object expected = loads(R"({"b": 1, "a": 2, "b": 3, "n": [18446744073709551616, -9223372036854775809, 2]})");
  py::object back = vt::json::to_python(parsed);
  EXPECT_EQ(py::repr(back).cast<std::string>(), py::repr(expected).cast<std::string>());
  EXPECT_EQ(vt::json::dumps(parsed), R"({"b": 3, "a": 2, "n": [18446744073709551616, -9223372036854775809, 2]})");
}

TEST(JsonParse, RefusesNestingPastTheLimitAndKeepsLongIntegers) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(vt::json::parse(nested(vt::json::kMaxDepth)));
  // One level past the limit checks the boundary, and a million levels check that the limit acts
  // before deep nesting can exhaust the stack.
  for (int depth : {vt::json::kMaxDepth + 1, 1'000'000}) {
    try {
      vt::json::parse(nested(depth));
      FAIL() << depth;
    } catch (const vt::Error& e) {
      EXPECT_EQ(e.kind(), vt::ErrorKind::Value);
      EXPECT_STREQ(e.what(), "JSON nested deeper than 1000 levels");
    }
  }
  EXPECT_EQ(vt::json::dumps(vt::json::parse(std::string(300, '7'))), std::string(300, '7'));
}

TEST(JsonRecords, CircularAndDeepValuesFailAsInJsonDumps) {
  py::dict globals;
  // `loop` contains itself, and `deep` is built by a loop because a recursive construction would
  // hit Python's own recursion limit.
  py::exec(R"(
loop = [1]
loop.append(loop)
deep = []
node = deep
for _ in range(100000):
    node.append([])
    node = node[0]
)", globals);
  for (const char* name : {"loop", "deep"}) {
    py::object value = globals[name];
    // Python's error for the same value is taken as the reference, so no wording is fixed here.
    std::string expected;
    try {
      py::module_::import("json").attr("dumps")(value);
    } catch (py::error_already_set& e) {
      expected = py::repr(e.value()).cast<std::string>();
    }
    try {
      vt::json::from_python(value);
      FAIL() << name;
    } catch (py::error_already_set& e) {
      EXPECT_EQ(py::repr(e.value()).cast<std::string>(), expected) << name;
    } catch (const vt::Error& e) {
      // The failure may arrive as a Python exception or as vt::Error; the latter is put into the
      // form that repr gives a ValueError, so both can be compared with the same expected text.
      EXPECT_EQ("ValueError('" + std::string(e.what()) + "')", expected) << name;
    }
  }
}

TEST(JsonRecords, IntegersOfAnySizeAndLoneSurrogatesRoundTrip) {
  py::object value = python_value("[2**63, -2**63 - 1, 10**40, -10**40, '\\udcff.jpg', {'\\ud800': 1}]");
  Json record = vt::json::from_python(value);
  // 10**40 fits no 64-bit type, so it must be held in the special big-integer form; the dump and
  // the round trip then show that no digit is lost.
  EXPECT_TRUE(vt::json::is_big_integer(record[2]));
  EXPECT_EQ(vt::json::dumps(record), python_dumps(value, -1, true));
  EXPECT_TRUE(vt::json::to_python(record).equal(value));
}

TEST(JsonDumps, LoneSurrogatesStayEscapedWithoutEnsureAscii) {
  // Python would write them raw, which no UTF-8 carries: the escape ensure_ascii writes stands in.
  py::object value = python_value("{'\\ud800Z9': ['\\udc00\\ud800', 'caf\\u00e9 \\U0001f600', 'x\\udfff']}");
  const Json record = vt::json::from_python(value);
  for (int indent : {-1, 2}) {
    // With ensure_ascii off, the text must be valid UTF-8 and still read back as the same value in
    // Python, so only the lone surrogates are escaped and ordinary characters such as é stay raw.
    const std::string text = vt::json::dumps(record, DumpOptions{indent, false});
    EXPECT_TRUE(vt::valid_utf8(text)) << text;
    EXPECT_NE(text.find(R"("\ud800Z9")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("\udc00\ud800")"), std::string::npos) << text;
    EXPECT_NE(text.find("caf\xc3\xa9 \xf0\x9f\x98\x80"), std::string::npos) << text;
    EXPECT_TRUE(py::module_::import("json").attr("loads")(text).equal(value)) << text;
    EXPECT_EQ(vt::json::dumps(record, DumpOptions{indent, true}), python_dumps(value, indent, true));
  }
  // Stored bytes that are not UTF-8 at all: U+FFFD.
  EXPECT_EQ(vt::json::dumps(Json("a\xff" "b\xed\xa0"), DumpOptions{-1, false}), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(JsonParse, Utf8ReadingRefusesLoneSurrogatesAsPythonsEncoderDoes) {
  // Each body, and the Python text in it whose encoding as UTF-8 fails.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"plate": "\ud800Z9"})", "'\\ud800Z9'"},
      {R"({"label": "\udc00\ud800"})", "'\\udc00\\ud800'"},
      {R"(["ok", {"\udfff": 1}])", "'\\udfff'"},
      {"{\"plate\": \"\xc3\xa9\xed\xa0\x80\"}", "'\\u00e9\\ud800'"},
      {R"({"a": ["x\ud83d", "y"]})", "'x\\ud83d'"},
  };
  for (const auto& [text, python_text] : refused) {
    // The plain reading accepts the same body, so the refusal that follows is due to the UTF-8
    // rule and not to bad syntax.
    EXPECT_NO_THROW(vt::json::parse_as_python(text)) << text;
    std::string expected;
    try {
      // Encoding the text in Python produces the expected message, including the position of the
      // surrogate it names.
      python_value(python_text).attr("encode")("utf-8");
    } catch (py::error_already_set& e) {
      expected = py::str(e.value()).cast<std::string>();
    }
    try {
      vt::json::parse_utf8_as_python(text);
      FAIL() << text;
    } catch (const vt::Error& e) {
      EXPECT_EQ(e.kind(), vt::ErrorKind::Value);
      EXPECT_EQ(e.what(), expected) << text;
    }
  }
  // The two escapes form a valid pair and become one character of four UTF-8 bytes; NaN is still
  // accepted, as in json.loads.
  const Json paired = vt::json::parse_utf8_as_python(R"({"plate": "\ud83d\ude00", "n": NaN})");
  EXPECT_EQ(paired["plate"], "\xf0\x9f\x98\x80");
}

TEST(JsonObjects, BuildingAManyKeyedObjectKeepsOrder) {
  Json object = Json::object();
  vt::json::ObjectIndex index(object);
  for (int i = 0; i < 100'000; ++i) {
    std::string key = "k";  // appended rather than "k" + ...: GCC 12 misreads that at -O3 (-Wrestrict)
    // 100000 writes fall on 70000 keys, so the first 30000 are written twice: k5 gets 5 and then
    // 70005 but keeps its place, while k69999 is written once and stays last.
    key += std::to_string(i % 70'000);
    index[key] = i;
  }
  ASSERT_EQ(object.size(), 70'000u);
  EXPECT_EQ(object.begin().key(), "k0");
  EXPECT_EQ(object["k5"], 70'005);
  EXPECT_EQ(std::prev(object.end()).value(), 69'999);
  // find gives a pointer to the value inside the object itself, not to a copy, and null for a key
  // that is absent.
  EXPECT_EQ(index.find("k69999"), &std::prev(object.end()).value());
  EXPECT_EQ(index.find("missing"), nullptr);
}
