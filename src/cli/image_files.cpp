#include "cli/image_files.hpp"

#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include "cli/recognition.hpp"
#include "common/errors.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vt::cli {

cv::Mat read_image_bgr(const fs::path& path) {
  cv::Mat image;
  try {
    image = cv::imread(path.string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    image.release();
  }
  if (image.empty()) {
    std::error_code ec;
    if (!fs::exists(path, ec))
      raise(ErrorKind::FileNotFound, "No such file or directory: '" + path.string() + "'");
    raise(ErrorKind::OS, "cannot identify image file '" + path.string() + "'");
  }
  return image;
}

void write_image(const fs::path& path, const cv::Mat& bgr) {
  const std::string name = path.string();
  const std::string suffix = path_suffix(path);
  if (suffix.empty() || !cv::haveImageWriter(name))
    raise(ErrorKind::Value, "unknown file extension: " + suffix);
  bool written = false;
  try {
    written = cv::imwrite(name, bgr);
  } catch (const cv::Exception& e) {
    raise(ErrorKind::OS, "cannot write image file '" + name + "': " + e.err);
  }
  if (!written) raise(ErrorKind::OS, "cannot write image file '" + name + "'");
}

cv::Mat mat_from_array(py::handle array) {
  auto data = py::array::ensure(array);
  if (!data || data.ndim() != 3 || data.shape(2) != 3 ||
      !data.dtype().equal(py::dtype::of<std::uint8_t>()))
    raise(ErrorKind::Value, "image must be an 8-bit height x width x 3 array");
  auto contiguous = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(data);
  const int rows = static_cast<int>(contiguous.shape(0));
  const int cols = static_cast<int>(contiguous.shape(1));
  cv::Mat image(rows, cols, CV_8UC3);
  if (image.total() > 0) std::memcpy(image.data, contiguous.data(), image.total() * 3);
  return image;
}

py::array_t<std::uint8_t> array_from_mat(const cv::Mat& bgr) {
  py::array_t<std::uint8_t> out({bgr.rows, bgr.cols, 3});
  cv::Mat continuous = bgr.isContinuous() ? bgr : bgr.clone();
  if (continuous.total() > 0)
    std::memcpy(out.mutable_data(), continuous.data, continuous.total() * 3);
  return out;
}

}  // namespace vt::cli
