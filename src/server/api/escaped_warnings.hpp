#pragma once
// While the server serves, a warning that Python prints on its console (and so in the daemon's log
// file) has its control characters escaped as log lines have theirs: a warning may quote a
// request's text, such as a region word that the reader does not have. Only the printing changes
// (warnings._showwarnmsg_impl, which Python's own showwarning ends in): a program's showwarning, a
// recording (warnings.catch_warnings(record=True), opened before serving or during it) and a filter
// that turns warnings into errors get the warning as Python issues it; a program's formatwarning,
// which formats the console's copy, gets a copy of the warning, of its class, whose text is escaped.
#include <pybind11/pybind11.h>

namespace vt::api {

class EscapedWarnings {
 public:
  EscapedWarnings();   // GIL held
  ~EscapedWarnings();  // puts back the printer it replaced, unless replaced since
  EscapedWarnings(const EscapedWarnings&) = delete;
  EscapedWarnings& operator=(const EscapedWarnings&) = delete;

 private:
  pybind11::object previous_;
  pybind11::object installed_;
};

}  // namespace vt::api
