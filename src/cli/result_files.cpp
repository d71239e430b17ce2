/*
 * Puts finished output on disk: both functions drop Python's global lock, if held, and hand
 * complete bytes to update_file, the picture being encoded in memory first.
 */
#include "cli/result_files.hpp"

#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "cli/recognition.hpp"
#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace fs = std::filesystem;

namespace vt::cli {
namespace {

constexpr unsigned kNewFileMode = 0666;  // narrowed by the umask, as for any file the user creates

}  // namespace

void save_result_text(const fs::path& path, std::string_view text) {
  GilReleaseIfHeld release;
  update_file(path, text, kNewFileMode);
}

void save_result_image(const fs::path& path, const cv::Mat& bgr) {
  const std::string name = path.string();
  const std::string suffix = path_suffix(path);
  GilReleaseIfHeld release;
  // Checked before encoding, so an unknown extension gives a ValueError and not the OS error that
  // a failed encoding gives.
  if (suffix.empty() || !cv::haveImageWriter(name)) raise(ErrorKind::Value, "unknown file extension: " + suffix);
  std::vector<std::uint8_t> encoded;
  bool done = false;
  try {
    done = cv::imencode(suffix, bgr, encoded);
  } catch (const cv::Exception& e) {
    raise(ErrorKind::OS, "cannot write image file '" + name + "': " + e.err);
  }
  if (!done) raise(ErrorKind::OS, "cannot write image file '" + name + "'");
  // The view borrows encoded, which outlives the call.
  update_file(path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), kNewFileMode);
}

}  // namespace vt::cli
