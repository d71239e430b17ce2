/*
 * Reads the file through the shared regular-file reader, setting the size limit to the largest
 * 64-bit value.
 */
#include "detector/model_file.hpp"

#include <cstdint>
#include <limits>

#include "common/gil_release.hpp"
#include "common/os_files.hpp"

namespace vt::detector {

std::string read_model_file(const std::string& path) {
  return without_gil([&] { return read_regular_file(path, std::numeric_limits<std::uint64_t>::max()); });
}

}  // namespace vt::detector
