#include "detector/model_file.hpp"

#include <fstream>
#include <iterator>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt::detector {

std::string read_model_file(const std::string& path) {
  return without_gil([&] {
    std::ifstream in(path, std::ios::binary);
    if (!in) raise(ErrorKind::FileNotFound, "No such file or directory: '" + path + "'");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  });
}

}  // namespace vt::detector
