#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <random>

#include "pipeline/rounding.hpp"

namespace py = pybind11;
using vt::pipeline::round_half_even;

TEST(Rounding, TiesGoToEvenOnTheExactBinaryValue) {
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.135, 2), 0.14);  // the double nearest 0.135 lies above it
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // ... and the one nearest 2.675 below it
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(0.8765 * 100, 1), 87.6);
  EXPECT_EQ(round_half_even(300.0 / 1920.0, 4), 0.1562);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  EXPECT_TRUE(std::signbit(round_half_even(-0.001, 2)));
  EXPECT_TRUE(std::isnan(round_half_even(NAN, 2)));
  EXPECT_EQ(round_half_even(INFINITY, 2), INFINITY);
}

TEST(Rounding, AgreesWithPythonRound) {
  py::object round = py::module_::import("builtins").attr("round");
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> small(0.0, 5.0);
  std::uniform_int_distribution<int> digits(0, 6);
  for (int i = 0; i < 20000; ++i) {
    // Many values with few decimals sit next to exact ties, the cases that matter.
    const int n = digits(rng);
    const double value = i % 2 ? small(rng) : std::round(small(rng) * 1000.0) / 1000.0 + 5e-4;
    const double expected = round(value, n).cast<double>();
    ASSERT_EQ(round_half_even(value, n), expected) << value << " to " << n << " decimals";
  }
}
