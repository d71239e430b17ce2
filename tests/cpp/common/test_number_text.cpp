/*
 * Pins conversion between doubles and decimal text to Python's behaviour. Rounding is checked on
 * hand-picked ties and against the interpreter's own round, formatting on exact strings, and
 * parsing on whole texts that must be accepted or refused. One test switches the process-wide
 * numeric locale to show that none of the three depends on it.
 */
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <clocale>
#include <cmath>
#include <random>
#include <string>

#include "common/number_text.hpp"

namespace py = pybind11;
using vt::fixed;
using vt::py_round;

TEST(PyRound, TiesGoToEvenOnTheExactBinaryValue) {
  EXPECT_EQ(py_round(0.125, 2), 0.12);
  EXPECT_EQ(py_round(0.135, 2), 0.14);  // the double nearest 0.135 lies above it
  EXPECT_EQ(py_round(2.675, 2), 2.67);  // ... and the one nearest 2.675 below it
  EXPECT_EQ(py_round(0.375, 2), 0.38);
  EXPECT_EQ(py_round(0.876, 2), 0.88);
  EXPECT_EQ(py_round(1.0005, 3), 1.0);  // 1.000499999...
  EXPECT_EQ(py_round(0.8765 * 100, 1), 87.6);
  // The quotient is exactly 0.15625, a true tie at four decimals, so the even last digit gives
  // 0.1562 and not 0.1563.
  EXPECT_EQ(py_round(300.0 / 1920.0, 4), 0.1562);
  EXPECT_EQ(py_round(2.5, 0), 2.0);
  // A negative value that rounds to zero keeps its sign; comparing with 0.0 would not show this,
  // since -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(py_round(-0.001, 2)));
  EXPECT_TRUE(std::isnan(py_round(NAN, 2)));
  EXPECT_EQ(py_round(INFINITY, 2), INFINITY);
  EXPECT_EQ(py_round(1.5e300, 3), 1.5e300);
}

TEST(PyRound, AgreesWithPythonRound) {
  py::object round = py::module_::import("builtins").attr("round");
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> small(0.0, 5.0);
  std::uniform_int_distribution<int> digits(0, 6);
  for (int i = 0; i < 20000; ++i) {
    // Many values with few decimals sit next to exact ties, the cases that matter.
    const int n = digits(rng);
    // Even rounds take a multiple of 0.001 and add 0.0005, for example 1.234 + 0.0005 = 1.2345,
    // which lies next to a tie at three decimals. Odd rounds take arbitrary values.
    const double value = i % 2 ? small(rng) : std::round(small(rng) * 1000.0) / 1000.0 + 5e-4;
    const double expected = round(value, n).cast<double>();
    ASSERT_EQ(py_round(value, n), expected) << value << " to " << n << " decimals";
  }
}

TEST(Fixed, RoundsTheExactValueToNearestTiesToEven) {
  EXPECT_EQ(fixed(0.25, 1), "0.2");
  EXPECT_EQ(fixed(0.75, 1), "0.8");
  EXPECT_EQ(fixed(0.35, 1), "0.3");  // the double just below 0.35
  EXPECT_EQ(fixed(2.675, 2), "2.67");
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(0.0, 1), "0.0");
  EXPECT_EQ(fixed(-1.005, 2), "-1.00");
  EXPECT_EQ(fixed(3.0, 0), "3");
  EXPECT_EQ(fixed(1e20, 1), "100000000000000000000.0");
  // The largest double has 309 digits before the point; the other four characters are the sign,
  // the point and two decimals.
  EXPECT_EQ(fixed(-1.7976931348623157e308, 2).size(), 309u + 4u);
}

TEST(NumberText, IgnoresACommaDecimalLocale) {
  // Copied into a string because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      comma = name;
      break;
    }
  }
  if (!comma) GTEST_SKIP() << "no comma-decimal locale installed";
  // All three results are taken while the comma locale is active and checked only after it is
  // restored, so a failed check cannot leave the locale changed for later tests.
  const std::string text = fixed(1.25, 2);
  const double rounded = py_round(1.2345, 2);
  const auto parsed = vt::parse_c_double("1.5");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "1.25");
  EXPECT_EQ(rounded, 1.23);
  EXPECT_EQ(parsed, 1.5);
}

TEST(ParseCDouble, WholeTextAsANumberWithPythonsRangeRules) {
  EXPECT_EQ(vt::parse_c_double("1.5"), 1.5);
  EXPECT_EQ(vt::parse_c_double("-2e3"), -2000.0);
  EXPECT_EQ(vt::parse_c_double(".5"), 0.5);
  EXPECT_EQ(vt::parse_c_double("1e999"), INFINITY);
  EXPECT_EQ(vt::parse_c_double("-1e999"), -INFINITY);
  EXPECT_EQ(vt::parse_c_double("1e-999"), 0.0);
  EXPECT_TRUE(std::isnan(*vt::parse_c_double("nan")));
  for (const char* bad : {"", " 1", "1 ", "1,5", "1.5x", "e5"}) EXPECT_FALSE(vt::parse_c_double(bad)) << bad;
  // The explicit length 2 makes the NUL part of the text; a parser that stopped there would
  // wrongly accept "1".
  EXPECT_FALSE(vt::parse_c_double(std::string_view("1\0", 2)));
}

TEST(SecondsText, TwoDecimalsOfTheElapsedTime) {
  // Backdating the start by 1.5 s avoids a sleep. Only "1." is compared, as the later digits
  // depend on how long the calls take.
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  const std::string text = vt::seconds_text(start);
  ASSERT_EQ(text.size(), 4u) << text;
  EXPECT_EQ(text.substr(0, 2), "1.");
  EXPECT_GE(vt::seconds_since(start), 1.5);
}
