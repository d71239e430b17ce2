// Stored JSON texts are read as Python's json.loads(text, strict=False) reads them, after the
// bytes that are not UTF-8 are read as every stored text is.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "common/json_column.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;
using vt::json::Json;

TEST(JsonColumn, ReadsWhatLenientJsonLoadsReads) {
  // The second text holds a real zero byte, so its length of 8 is given; its literal is split to
  // keep the following 1 out of the octal escape. Raw control characters inside strings are what
  // strict=False allows.
  const std::string texts[] = {
      "[\"AB1\", \"XY9\"]",
      std::string("[\"AB\0" "1\"]", 8),
      "{\"per_plate\": [{\"mmc_make\": \"V\x01\x1f\"}], \"meta\": {\"note\": \"a\nb\tc\r\"}}",
      "[NaN, Infinity, -Infinity, 1e400, 123456789012345678901234567890]",
      "[\"\\ud800\", \"\\ud83d\\ude97\"]",
      " \n[1, 2]\t",
  };
  py::object loads = py::module_::import("json").attr("loads");
  for (const std::string& text : texts) {
    const auto decoded = vt::json::decode_json_column(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    const py::str source = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
    // Compared as written text rather than as values, because NaN is not equal to itself.
    EXPECT_EQ(vt::json::dumps(*decoded), vt::json::dumps(vt::json::from_python(loads(source, py::arg("strict") = false))))
        << text;
  }
}

TEST(JsonColumn, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  // Only the invalid byte 0xff is replaced, by U+FFFD; the control character after it is kept.
  EXPECT_EQ(vt::json::decode_json_column("[\"AB\xff\x01\"]"), Json::array({"AB\xef\xbf\xbd\x01"}));
}

TEST(JsonColumn, TextThatIsNoJsonGivesNothing) {
  // A control character is accepted within a string but not between tokens, which is why "[\x01]"
  // is refused here.
  for (const std::string text : {"", "AB123", "[\"AB1\"", "[1, 2] x", "[\x01]", "{'a': 1}", "[1,]", "\"\\x\""}) {
    EXPECT_FALSE(vt::json::decode_json_column(text).has_value()) << text;
  }
}
