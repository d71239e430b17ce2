#pragma once
// Whole-file reads straight into a Python bytes object (no second copy of a model file).
#include <string>

namespace pybind11 {
class bytes;
}

namespace vt::reader {

// Reads the file at `path` (UTF-8 text) into a new bytes object; the read itself runs without
// the GIL. Throws the OS error of the step that failed (vt::raise_os_error; EISDIR for a folder,
// as Python's open() gives), or vt::Error(OS) when the file ends before its size. The GIL must
// be held.
pybind11::bytes read_file_bytes(const std::string& path);

}  // namespace vt::reader
