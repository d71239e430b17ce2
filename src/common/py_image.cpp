/*
 * Moves pixels between numpy arrays, Pillow images and cv::Mat. The array check and the array view
 * both rest on layout_of, so they accept the same arrays. A Pillow image is read out as RGB bytes,
 * and the channel swap writes them into a new Mat, which to_array can then hand to numpy without
 * another copy.
 */
#include "common/gil_release.hpp"
#include "common/py_image.hpp"

#include <string>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/py_call.hpp"

namespace py = pybind11;

namespace vt::pyimg {
namespace {

struct Layout {
  ssize_t rows = 0, cols = 0, channels = 0, row_step = 0;
};

// The Mat layout of an array, or an error text when it has none.
std::string layout_of(const py::array& array, Layout& out) {
  // The bare word "type" is a marker rather than a message: mat_view compares against it to raise
  // a Type error instead of a Value error.
  if (array.dtype().kind() != 'u' || array.itemsize() != 1) return "type";
  const ssize_t ndim = array.ndim();
  if (ndim != 2 && ndim != 3) return "an image array must have 2 or 3 dimensions";
  out.rows = array.shape(0);
  out.cols = array.shape(1);
  out.channels = ndim == 3 ? array.shape(2) : 1;
  if (out.channels < 1 || out.channels > 4) return "an image array must have 1 to 4 channels";
  const bool packed = ndim == 3 ? array.strides(2) == 1 && array.strides(1) == out.channels
                                : array.strides(1) == 1;
  const bool empty = out.rows == 0 || out.cols == 0;
  // For a 640-pixel-wide RGB array the strides are (1920, 3, 1); a crop to 100 columns keeps 1920,
  // which is at least 300, and passes. Taking every second column makes the middle stride 6 and is
  // refused, as are rows in reverse order, whose stride is negative.
  if (!empty && (!packed || array.strides(0) < out.cols * out.channels))
    return "the pixels of each image row must be contiguous";
  out.row_step = empty ? out.cols * out.channels : array.strides(0);
  return {};
}

}  // namespace

bool is_mat_viewable(const py::array& array) {
  Layout layout;
  return layout_of(array, layout).empty();
}

cv::Mat mat_view(const py::array& array) {
  Layout layout;
  const std::string problem = layout_of(array, layout);
  if (problem == "type") raise(ErrorKind::Type, "An image array must hold 8-bit unsigned values (uint8)");
  if (!problem.empty()) raise(ErrorKind::Value, "Unsupported image array layout: " + problem);
  const int type = CV_8UC(static_cast<int>(layout.channels));
  if (layout.rows == 0 || layout.cols == 0)
    return cv::Mat(static_cast<int>(layout.rows), static_cast<int>(layout.cols), type);
  return cv::Mat(static_cast<int>(layout.rows), static_cast<int>(layout.cols), type,
                 const_cast<void*>(array.data()), static_cast<std::size_t>(layout.row_step));
}

py::array to_array(cv::Mat mat) {
  if (mat.depth() != CV_8U || mat.dims != 2) raise(ErrorKind::Value, "Only 2-D 8-bit images convert to arrays");
  // The capsule becomes the array's base object, so this heap Mat, and with it the pixel buffer,
  // is released only once no array refers to the capsule.
  auto* holder = new cv::Mat(std::move(mat));
  py::capsule owner(holder, [](void* p) { delete static_cast<cv::Mat*>(p); });
  const ssize_t rows = holder->rows, cols = holder->cols, channels = holder->channels();
  const ssize_t step = static_cast<ssize_t>(holder->step[0]);
  if (channels == 1)
    return py::array(py::dtype::of<std::uint8_t>(), {rows, cols}, {step, ssize_t{1}}, holder->data, owner);
  return py::array(py::dtype::of<std::uint8_t>(), {rows, cols, channels}, {step, channels, ssize_t{1}},
                   holder->data, owner);
}

py::array pil_to_bgr(py::handle pil_image) { return to_array(pil_to_bgr_mat(pil_image)); }

cv::Mat pil_to_bgr_mat(py::handle pil_image) {
  py::object image = py::reinterpret_borrow<py::object>(pil_image);
  const py::object mode = python_attr(image, "mode");
  if (!mode.equal(py::str("RGB"))) image = call_python(image.attr("convert"), "RGB");
  const py::tuple size = python_attr(image, "size");
  const int width = size[0].cast<int>();
  const int height = size[1].cast<int>();
  const py::bytes raw = call_python(image.attr("tobytes"));
  const std::string_view rgb = raw;  // a view into the bytes object, which `raw` keeps alive
  // The cast comes first so that the product is computed in size_t: 40000 x 20000 x 3 is 2.4
  // billion, too large for an int.
  const std::size_t expected = static_cast<std::size_t>(width) * height * 3;
  if (rgb.size() != expected) raise(ErrorKind::Value, "Unexpected pixel data size of an RGB image");

  cv::Mat bgr(height, width, CV_8UC3);
  if (!bgr.empty()) {
    // Other Python threads may run here: `raw` holds the immutable source bytes, and nothing else
    // can reach `bgr` yet.
    without_gil([&] {
      const cv::Mat src(height, width, CV_8UC3, const_cast<char*>(rgb.data()));
      cv::cvtColor(src, bgr, cv::COLOR_RGB2BGR);
    });
  }
  return bgr;
}

}  // namespace vt::pyimg
