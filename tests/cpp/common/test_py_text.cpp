/*
 * Holds the text helpers to Python's own rules, on UTF-8 bytes written as escapes so that the
 * source encoding plays no part. Upper-casing is also compared with the interpreter over the
 * Unicode range. The JSON value helpers are checked for Python's spelling and number syntax, and
 * the two repair functions for how many replacement characters they put in.
 */
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common/py_text.hpp"
#include "common/utf8_check.hpp"

namespace py = pybind11;
using vt::json::Json;

namespace {

std::string python_upper(const std::string& text) { return py::str(text).attr("upper")().cast<std::string>(); }

}  // namespace

TEST(PyStrip, PythonsWhiteSpaceAtBothEnds) {
  EXPECT_EQ(vt::py_strip("\xc2\xa0 Ford \t\xe3\x80\x80"), "Ford");
  // Python also counts the control characters 0x1c to 0x1f as white space, beside U+200A and
  // U+2029 at the far end. The space between a and b stays, as only the ends are stripped.
  EXPECT_EQ(vt::py_strip("\x1c\x1f\x0b a b \xe2\x80\x8a\xe2\x80\xa9"), "a b");
  EXPECT_EQ(vt::py_strip("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is no white space
  EXPECT_EQ(vt::py_strip(" \n\t "), "");
  EXPECT_EQ(vt::py_strip(""), "");
}

TEST(PyUpper, FullMappingLikePython) {
  EXPECT_EQ(vt::py_upper("ab-12 cd"), "AB-12 CD");
  EXPECT_EQ(vt::py_upper("stra\xc3\x9f" "e"), "STRASSE");               // sharp s becomes two letters
  EXPECT_EQ(vt::py_upper("\xef\xac\x83"), "FFI");                       // the ffi ligature becomes three
  EXPECT_EQ(vt::py_upper("\xd0\xb0\xd0\xb1\xd0\xb2"), "\xd0\x90\xd0\x91\xd0\x92");  // Cyrillic
  EXPECT_EQ(vt::py_upper("\xea\xb0\x80 12"), "\xea\xb0\x80 12");        // Hangul has no case
  EXPECT_EQ(vt::py_upper("a\xff" "b\xc3"), "A\xff" "B\xc3");            // bytes that are no UTF-8 stay
}

TEST(PyUpper, AgreesWithPythonOnEveryCharacter) {
  std::string all;
  for (char32_t code = 1; code < 0x110000; ++code) {
    // Surrogates have no UTF-8 form, so the cast to std::string would throw for them.
    if (code >= 0xd800 && code <= 0xdfff) continue;
    // PyUnicode_FromOrdinal returns a new reference, which reinterpret_steal takes over; borrowing
    // it would leak one object per character.
    all += py::str(py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(code))))
               .cast<std::string>();
  }
  // Compared inside EXPECT_TRUE so that a failure does not print both strings, which are several
  // megabytes long.
  EXPECT_TRUE(vt::py_upper(all) == python_upper(all));
}

TEST(PyStr, PrintsDecodedValuesAsPython) {
  EXPECT_EQ(vt::py_str(Json()), "None");
  EXPECT_EQ(vt::py_str(Json(true)), "True");
  EXPECT_EQ(vt::py_str(Json(1.5)), "1.5");
  EXPECT_EQ(vt::py_str(Json(1e16)), "1e+16");
  EXPECT_EQ(vt::py_str(Json(7)), "7");
  EXPECT_EQ(vt::py_str(Json("text")), "text");
  // Inside a container strings appear in their repr form, so "it's" switches to double quotes and
  // the line break is printed as \n. A string on its own is printed bare.
  EXPECT_EQ(vt::py_str(Json::parse(R"([1, "a", "it's", null, {"k": "v\n"}])")),
            R"([1, 'a', "it's", None, {'k': 'v\n'}])");
}

TEST(PyFloat, NumbersAndTextsThatSpellOne) {
  EXPECT_EQ(vt::py_float(Json(" 0.9 ")), 0.9);
  EXPECT_EQ(vt::py_float(Json("1_0")), 10.0);
  EXPECT_EQ(vt::py_float(Json("+2.5e1")), 25.0);
  EXPECT_EQ(vt::py_float(Json("-inf")), -INFINITY);
  EXPECT_EQ(vt::py_float(Json("1e999")), INFINITY);
  EXPECT_EQ(vt::py_float(Json(true)), 1.0);
  EXPECT_EQ(vt::py_float(Json(3)), 3.0);
  // Underscores may stand only between two digits. C's strtod would take "0x1p3" and may take
  // "nan(1)", but Python's float refuses both.
  for (const char* bad : {"high", "", "1__0", "_1", "1_", "0x1p3", "1,5", "nan(1)", "1e", "++1", "+-1"})
    EXPECT_FALSE(vt::py_float(Json(bad))) << bad;
  EXPECT_FALSE(vt::py_float(Json(nullptr)));
  EXPECT_FALSE(vt::py_float(Json::array()));
}

TEST(Utf8Replace, EachByteThatStartsNoCharacterBecomesTheReplacementCharacter) {
  EXPECT_EQ(vt::utf8_replace("plain \xc3\xa9"), "plain \xc3\xa9");
  EXPECT_EQ(vt::utf8_replace("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // ED A0 80 would encode U+D800, which UTF-8 forbids, so none of its three bytes starts a
  // character and each is replaced separately.
  EXPECT_EQ(vt::utf8_replace("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

TEST(Utf8Clean, ALoneSurrogateBecomesOneReplacementCharacter) {
  EXPECT_EQ(vt::utf8_clean("plain \xc3\xa9"), "plain \xc3\xa9");
  EXPECT_EQ(vt::utf8_clean("\xed\xa0\x80Z9"), "\xef\xbf\xbdZ9");
  EXPECT_EQ(vt::utf8_clean("\xed\xb0\x80\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd");
  // ED A0 lacks its third byte and so is no whole surrogate: FF, ED and A0 are replaced one by
  // one, giving three characters.
  EXPECT_EQ(vt::utf8_clean("a\xff\xed\xa0" "b"), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b");
}
