/*
 * Exercises the bridge between numpy arrays, OpenCV matrices and Pillow images. Views and owned
 * arrays are checked for sharing one pixel buffer without a copy, by writing through one side or
 * comparing addresses. Pillow input is checked for its change to BGR order.
 */
#include <gtest/gtest.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "common/py_image.hpp"

namespace py = pybind11;

TEST(PyImage, MatViewSharesTheArraysPixelsIncludingStridedRows) {
  py::module_ np = py::module_::import("numpy");
  py::array image = np.attr("zeros")(py::make_tuple(10, 12, 3), "uint8");
  cv::Mat view = vt::pyimg::mat_view(image);
  view.at<cv::Vec3b>(4, 5) = cv::Vec3b(1, 2, 3);
  // The value was written through the matrix, so reading it from the array shows that both use the
  // same memory.
  EXPECT_EQ(image.attr("__getitem__")(py::make_tuple(4, 5, 2)).cast<int>(), 3);

  // The crop takes rows 2 to 7 and columns 3 to 8, so the pixel set at (4, 5) is its (2, 2). Its
  // rows still lie 12 * 3 = 36 bytes apart, not 6 * 3 = 18, so the view must take the step from
  // the array.
  py::array crop = image[py::make_tuple(py::slice(2, 8, 1), py::slice(3, 9, 1))];
  cv::Mat crop_view = vt::pyimg::mat_view(crop);
  EXPECT_EQ(crop_view.rows, 6);
  EXPECT_EQ(crop_view.cols, 6);
  EXPECT_EQ(crop_view.step[0], 36u);
  EXPECT_EQ(crop_view.at<cv::Vec3b>(2, 2), cv::Vec3b(1, 2, 3));
}

TEST(PyImage, MatViewRefusesOtherTypesAndLayouts) {
  py::module_ np = py::module_::import("numpy");
  py::array floats = np.attr("zeros")(py::make_tuple(4, 4, 3), "float32");
  // Reversing the channel axis gives it a stride of -1, which a cv::Mat cannot express.
  py::array reversed = np.attr("zeros")(py::make_tuple(4, 4, 3), "uint8")[py::make_tuple(
      py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), py::none(), py::none()),
      py::slice(py::none(), py::none(), py::int_(-1)))];
  EXPECT_FALSE(vt::pyimg::is_mat_viewable(floats));
  EXPECT_FALSE(vt::pyimg::is_mat_viewable(reversed));
  EXPECT_THROW(vt::pyimg::mat_view(floats), vt::Error);
  EXPECT_THROW(vt::pyimg::mat_view(reversed), vt::Error);
}

TEST(PyImage, ArrayOwnsTheMatBuffer) {
  cv::Mat mat(3, 4, CV_8UC3, cv::Scalar(7, 8, 9));
  const uchar* pixels = mat.data;
  py::array array = vt::pyimg::to_array(mat);
  // Releasing drops only this matrix's reference; the equal address afterwards shows that the
  // pixels were not copied.
  mat.release();  // the array keeps the buffer alive
  EXPECT_EQ(array.data(), pixels);
  EXPECT_EQ(py::tuple(array.attr("shape")).size(), 3u);
  EXPECT_EQ(array.attr("__getitem__")(py::make_tuple(2, 3, 1)).cast<int>(), 8);
  EXPECT_TRUE(array.attr("flags").attr("c_contiguous").cast<bool>());
}

TEST(PyImage, PillowImagesBecomeBgrArrays) {
  py::module_ image_module = py::module_::import("PIL.Image");
  py::object rgb = image_module.attr("new")("RGB", py::make_tuple(5, 4), py::make_tuple(10, 20, 30));
  py::array bgr = vt::pyimg::pil_to_bgr(rgb);
  EXPECT_EQ(bgr.attr("shape").cast<py::tuple>()[0].cast<int>(), 4);
  // Pillow takes (width, height) while the array has rows first, so this is the last pixel of 4
  // rows of 5: byte offset (3 * 5 + 4) * 3 = 57.
  const auto* pixel = static_cast<const std::uint8_t*>(bgr.data()) + (3 * 5 + 4) * 3;
  EXPECT_EQ(std::vector<int>(pixel, pixel + 3), (std::vector<int>{30, 20, 10}));

  py::object grey = image_module.attr("new")("L", py::make_tuple(2, 2), 77);
  py::array from_grey = vt::pyimg::pil_to_bgr(grey);
  // Indexing with three numbers works only if the grey image has gained a channel axis.
  EXPECT_EQ(from_grey.attr("__getitem__")(py::make_tuple(1, 1, 0)).cast<int>(), 77);
}
