// GoogleTest entry point with an embedded interpreter: the core writes through sys.stdout and
// calls Python libraries, so the tests run inside a live interpreter as the modules do.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
  pybind11::scoped_interpreter interpreter;
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  return status;
}
