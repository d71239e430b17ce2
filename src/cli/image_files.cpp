/*
 * Decodes image files and converts Python arrays to OpenCV matrices, checking an array's shape and
 * element type before its pixels are touched.
 */
#include "cli/image_files.hpp"

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/image_codec.hpp"
#include "common/py_image.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vt::cli {

cv::Mat read_image_bgr(const fs::path& path) {
  return without_gil([&] { return image::decode_file(path.string()); });
}

cv::Mat mat_from_array(py::handle array) {
  py::array data = py::array::ensure(array);
  // A failed ensure() gives a null object, so that is tested before ndim(), and ndim() before
  // shape(2), which a 2-D array lacks.
  if (!data || data.ndim() != 3 || data.shape(2) != 3)
    raise(ErrorKind::Value, "image must be an 8-bit height x width x 3 array");
  // Values of another type are refused rather than cast: they are no picture of the tool's.
  if (!data.dtype().is(py::dtype::of<std::uint8_t>()))
    raise(ErrorKind::Type, "image must be an 8-bit height x width x 3 array, not " +
                               py::str(data.dtype()).cast<std::string>());
  if (!pyimg::is_mat_viewable(data))
    data = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(data);
  // The clone owns its pixels, so the result outlives `data`, which is released on return.
  return pyimg::mat_view(data).clone();
}

}  // namespace vt::cli
