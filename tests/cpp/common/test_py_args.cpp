/*
 * Feeds Python objects to the argument converters and checks the C++ values or Python errors that
 * come back. Helpers build the objects from Python expressions and turn a raised TypeError into
 * its text, so that a refusal can be compared like any other result.
 */
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "common/py_args.hpp"

namespace py = pybind11;
namespace args = vt::py_args;

namespace {

// Evaluates in the namespace of __main__, where the tests' py::exec calls leave their names, such
// as pathlib and Broken.
py::object eval(const char* expression) { return py::eval(expression, py::module_::import("__main__").attr("__dict__")); }

// The TypeError text that `call` raises, or "" when it raises none.
template <typename F>
std::string type_error(F&& call) {
  // A TypeError can arrive in two forms: as an exception set in Python, or as pybind11's own C++
  // type_error. Other Python errors are rethrown, so they fail the test and do not pass for a
  // refusal.
  try {
    call();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_TypeError)) return py::str(e.value()).cast<std::string>();
    throw;
  } catch (py::type_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PyArgs, FspathGivesTheFileSystemBytes) {
  py::exec("import pathlib");
  EXPECT_EQ(args::fspath(py::str("/tmp/a b")), "/tmp/a b");
  EXPECT_EQ(args::fspath(eval("pathlib.Path('/tmp/x')")), "/tmp/x");
  EXPECT_EQ(args::fspath(eval("b'/tmp/\\xff'")), "/tmp/\xff");
  EXPECT_EQ(args::fspath(eval("'/tmp/\\udcff'")), "/tmp/\xff");  // os.fsdecode of a byte that is no UTF-8
  EXPECT_EQ(args::fspath(eval("'\\u00e9'")), "\xc3\xa9");
  EXPECT_NE(type_error([] { args::fspath(py::int_(3)); }), "");
  EXPECT_NE(type_error([] { args::fspath(py::none()); }), "");
  EXPECT_FALSE(args::optional_fspath(py::none()));
  EXPECT_EQ(args::optional_fspath(py::str("x")), "x");
}

TEST(PyArgs, TruthFollowsBoolAndLetsItsErrorsThrough) {
  EXPECT_TRUE(args::truth(eval("[0]")));
  EXPECT_FALSE(args::truth(eval("''")));
  EXPECT_FALSE(args::truth(py::none()));
  py::exec("class Broken:\n    def __bool__(self):\n        raise KeyError('no truth')\n");
  // An exception from __bool__ must reach the caller and not be read as true or false.
  EXPECT_THROW(args::truth(eval("Broken()")), py::error_already_set);
}

TEST(PyArgs, TextIsStrWithSurrogateEscapes) {
  EXPECT_EQ(args::text(py::int_(12)), "12");
  // The literal is split because "\xffb" would be read as one hex escape, b being a hex digit.
  EXPECT_EQ(args::text(eval("'a\\udcffb'")), "a\xff" "b");
  EXPECT_FALSE(args::optional_text(py::none()));
  EXPECT_EQ(args::optional_text(py::float_(1.5)), "1.5");
}

TEST(PyArgs, OptionalStrNamesTheArgumentOfAWrongType) {
  EXPECT_FALSE(args::optional_str(py::none(), "region"));
  EXPECT_EQ(args::optional_str(py::str("eu"), "region"), "eu");
  EXPECT_EQ(type_error([] { args::optional_str(py::int_(5), "region"); }),
            "Argument 'region' has incorrect type (expected str, got int)");
  // Bytes are refused even when they hold plain ASCII; nothing is decoded on the caller's behalf.
  EXPECT_EQ(type_error([] { args::optional_str(py::bytes("eu"), "model"); }),
            "Argument 'model' has incorrect type (expected str, got bytes)");
}
