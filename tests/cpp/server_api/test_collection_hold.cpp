/*
 * Takes and releases collection holds inside an embedded Python interpreter and reads the effect
 * back through the gc module. A hold sets the first threshold to 0, which stops automatic
 * collections, and the last release puts the old value back. Thresholds and the enabled flag
 * belong to the whole process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <string>

#include "server/api/collection_hold.hpp"

namespace py = pybind11;
using namespace vt::api;

namespace {

// Each snippet gets fresh locals, so it must import gc itself; it hands a value back by assigning
// result, else None is returned.
py::object run(const std::string& code) {
  py::dict scope;
  py::exec(code, py::globals(), scope);
  return scope.contains("result") ? py::object(scope["result"]) : py::object(py::none());
}

std::string thresholds() { return py::str(py::module_::import("gc").attr("get_threshold")()); }

class CollectionHold : public testing::Test {
 protected:
  void SetUp() override {
    run("import gc\ngc.set_threshold(700, 10, 10)\ngc.enable()");
  }
  void TearDown() override {
    run("import gc\ngc.set_threshold(700, 10, 10)\ngc.enable()");
  }
};

TEST_F(CollectionHold, HoldsAutomaticCollectionsOffUntilTheLastRelease) {
  collection_hold::take();
  collection_hold::take();
  EXPECT_EQ(thresholds(), "(0, 10, 10)");
  collection_hold::release();
  EXPECT_EQ(thresholds(), "(0, 10, 10)");
  collection_hold::release();
  EXPECT_EQ(thresholds(), "(700, 10, 10)");
  collection_hold::release();  // one release too many changes nothing
  EXPECT_EQ(thresholds(), "(700, 10, 10)");
}

// What the program does while a hold is taken, and the thresholds and collector state after it.
TEST_F(CollectionHold, WhatTheProgramSetsMeanwhileStands) {
  const struct {
    const char* before;
    const char* meanwhile;
    const char* after;
    bool enabled;
  } cases[] = {
      {"", "gc.disable()", "(700, 10, 10)", false},
      {"gc.disable()", "gc.enable()", "(700, 10, 10)", true},
      {"", "gc.set_threshold(500, 5, 5)", "(500, 5, 5)", true},
      {"", "gc.set_threshold(0, 20, 20)", "(0, 20, 20)", true},
      {"gc.set_threshold(0, 10, 10)", "", "(0, 10, 10)", true},
  };
  for (const auto& c : cases) {
    // The fixture resets only once per test, so each case must restore the starting state before
    // its own setup.
    run(std::string("import gc\ngc.set_threshold(700, 10, 10)\ngc.enable()\n") + c.before);
    collection_hold::take();
    run(std::string("import gc\n") + c.meanwhile);
    collection_hold::release();
    EXPECT_EQ(thresholds(), c.after) << c.before << " / " << c.meanwhile;
    EXPECT_EQ(run("import gc\nresult = gc.isenabled()").cast<bool>(), c.enabled) << c.before << " / " << c.meanwhile;
  }
}

TEST_F(CollectionHold, AChildForkedDuringAHoldHasTheProgramsThresholds) {
  collection_hold::take();
  // The child leaves through os._exit, so it never returns into the test runner; its exit code 0
  // says that it saw (700, 10, 10).
  const int status = run(R"(
import gc, os
pid = os.fork()
if pid == 0:
    os._exit(0 if gc.get_threshold() == (700, 10, 10) else 1)
result = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
)").cast<int>();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(thresholds(), "(0, 10, 10)");  // the parent's hold goes on
  collection_hold::release();
  EXPECT_EQ(thresholds(), "(700, 10, 10)");
}

}  // namespace
