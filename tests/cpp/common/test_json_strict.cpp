// Strict JSON from the shared writer: non-finite numbers as null, everything else as json.dumps.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cmath>
#include <limits>

#include "common/json_text.hpp"
#include "common/py_json.hpp"

namespace py = pybind11;
using vt::json::DumpOptions;
using vt::json::Json;

// Runs through eight layouts, since compact is skipped for two of the three indents. In each, the
// default output must match json.dumps of the value itself, and the strict output json.dumps of a
// copy with nulls in the three non-finite places.
TEST(JsonStrict, NonFiniteNumbersAreNullInEveryLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json value = {{"nan", std::nan("")}, {"inf", inf}, {"list", {-inf, 0.5, 1, "x"}}, {"nested", {{"r", 2.0}}}};
  const Json same_with_nulls = {
      {"nan", nullptr}, {"inf", nullptr}, {"list", {nullptr, 0.5, 1, "x"}}, {"nested", {{"r", 2.0}}}};
  py::object json = py::module_::import("json");
  for (const int indent : {-1, 0, 2}) {
    for (const bool ensure_ascii : {true, false}) {
      for (const bool compact : {false, true}) {
        if (compact && indent >= 0) continue;  // compact separators are for one-line output
        DumpOptions options{indent, ensure_ascii, compact};
        // None lets Python choose its own separators, which depend on the indent; likewise a
        // negative indent becomes None, meaning one line, while 0 still breaks lines.
        py::object separators = compact ? py::object(py::make_tuple(",", ":")) : py::object(py::none());
        py::object indent_arg = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
        auto python_dumps = [&](const Json& v) {
          return json.attr("dumps")(vt::json::to_python(v), py::arg("indent") = indent_arg,
                                    py::arg("ensure_ascii") = ensure_ascii, py::arg("separators") = separators)
              .cast<std::string>();
        };
        // json.dumps' own tokens by default, kept for the texts that the history stores.
        EXPECT_EQ(vt::json::dumps(value, options), python_dumps(value));
        options.non_finite_as_null = true;
        const std::string strict = vt::json::dumps(value, options);
        EXPECT_EQ(strict, python_dumps(same_with_nulls));
        // Reading the strict text back must give real nulls, a comparison that NaN could never
        // pass.
        EXPECT_EQ(vt::json::parse(strict), same_with_nulls);
      }
    }
  }
}
