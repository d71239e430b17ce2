#pragma once
// Annotated copies: a green frame around each plate and a green tag with its text and confidence.
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cli/cli_font.hpp"

namespace vt::cli {

struct PlateMark {
  long x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // frame corners in picture pixels
  std::string label;                    // text of the tag
};

// A copy of the blue-green-red picture with the plates drawn in list order.
cv::Mat draw_plates(const cv::Mat& picture, const std::vector<PlateMark>& plates,
                    const CliFont& font);

// Draws the plates onto the picture itself.
void draw_plates_in_place(cv::Mat& picture, const std::vector<PlateMark>& plates,
                          const CliFont& font);

// The mark of one result row: its `bbox` (first four elements as integers, cut toward zero) and
// the label "<ocr_text> (<ocr_conf with two decimals>)".
PlateMark plate_mark(pybind11::handle row);

// draw_results(image, results): the annotated copy as a new contiguous array. The label font is
// the module's `_get_cli_font(16)`.
pybind11::array draw_results(pybind11::handle image, pybind11::handle results);

}  // namespace vt::cli
