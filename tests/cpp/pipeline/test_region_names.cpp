/*
 * Checks region lookup from C++ text: case and outer blanks are ignored, aliases map to internal
 * names, and an unknown name raises a Python exception.
 */
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include "pipeline/region_names.hpp"

namespace py = pybind11;

TEST(RegionNames, TextForCppCallers) {
  EXPECT_EQ(vt::regions::to_internal_region(std::string_view(" Germany ")), "euplus");
  EXPECT_EQ(vt::regions::to_internal_region(std::string_view("world")), "univ");
  EXPECT_EQ(vt::regions::to_internal_region(std::string_view("south-korea")), "korea");
  EXPECT_THROW(vt::regions::to_internal_region(std::string_view("mars")), py::error_already_set);
}
