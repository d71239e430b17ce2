#pragma once
// Whole-file reads straight into a Python bytes object (no second copy of a model file).
#include <string>

namespace pybind11 {
class bytes;
}

namespace vt::reader {

// Reads the file at `path` (UTF-8 text) into a new bytes object; the read itself runs without
// the GIL. Throws vt::Error(FileNotFound / OS) when the file cannot be opened or read. The GIL
// must be held.
pybind11::bytes read_file_bytes(const std::string& path);

}  // namespace vt::reader
