/*
 * Picks a reader generation from a version word, starting from "v16" so that a missing or empty
 * version skips the lower-casing and its lock.
 */
#include "reader/version_choice.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"

namespace py = pybind11;

namespace vt::reader {

const Generation& generation_for_version(const std::optional<std::string>& version) {
  std::string word = "v16";
  if (version && !version->empty()) {
    vt::GilAcquire gil;
    word = py::str(*version).attr("lower")().cast<std::string>();
  }
  if (word == "v14" || word == "14") return generation_v14();
  if (word == "v15" || word == "15") return generation_v15();
  if (word == "v16" || word == "16") return generation_v16();
  // The version is present here, because the default word has returned above. The message shows
  // the caller's own spelling.
  vt::raise(ErrorKind::Value, "Invalid version: " + *version + ". Use 'v14', 'v15', or 'v16'");
}

}  // namespace vt::reader
