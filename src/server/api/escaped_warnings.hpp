#pragma once
// While the server serves, a warning shown on its console (and so in the daemon's log file) has
// its message's control characters escaped as log lines have theirs: a warning may quote a
// request's text, such as a region word that the reader does not have. Only the showing changes:
// a warning caught by a caller (warnings.catch_warnings(record=True)) or turned into an error by a
// filter keeps its text as given.
#include <pybind11/pybind11.h>

namespace vt::api {

class EscapedWarnings {
 public:
  EscapedWarnings();   // GIL held
  ~EscapedWarnings();  // puts back the showwarning it replaced, unless replaced since
  EscapedWarnings(const EscapedWarnings&) = delete;
  EscapedWarnings& operator=(const EscapedWarnings&) = delete;

 private:
  pybind11::object previous_;
  pybind11::object installed_;
};

}  // namespace vt::api
