/*
 * Draws plate frames and text tags onto pictures. draw_results first turns the Python rows into
 * plain PlateMark values, then releases the interpreter lock for the drawing. Both draw_plates and
 * draw_results end in draw_plates_in_place, which finishes frame, tag background and label for one
 * plate before the next, so later plates cover earlier ones.
 */
#include "cli/draw_results.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "cli/image_files.hpp"
#include "cli/py_util.hpp"
#include "common/gil_release.hpp"
#include "common/py_args.hpp"
#include "common/py_image.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

const cv::Scalar kGreen(0, 255, 0);  // same in blue-green-red and red-green-blue order
const cv::Scalar kBlack(0, 0, 0);
constexpr int kFrameWidth = 2;
constexpr int kTagGap = 10;
constexpr int kTagMargin = 5;
constexpr int kFontSize = 16;

// Far enough outside any picture that clipping stays exact, small enough for int arithmetic.
int clamp_coordinate(long value) {
  return static_cast<int>(std::clamp<long>(value, -(1L << 24), 1L << 24));
}

// Rectangle with both corners included; the outline grows inward from the corners.
void frame(cv::Mat& picture, int x1, int y1, int x2, int y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  // For corners (10,10) and (50,30) the second pass draws (11,11) to (49,29). A box one pixel wide
  // stops after the first pass, since its inset corners would cross.
  for (int i = 0; i < kFrameWidth && x1 + i <= x2 - i && y1 + i <= y2 - i; ++i)
    cv::rectangle(picture, cv::Point(x1 + i, y1 + i), cv::Point(x2 - i, y2 - i), kGreen, 1,
                  cv::LINE_8);
}

void fill(cv::Mat& picture, int x1, int y1, int x2, int y2) {
  if (x2 < x1 || y2 < y1) return;
  cv::rectangle(picture, cv::Point(x1, y1), cv::Point(x2, y2), kGreen, cv::FILLED, cv::LINE_8);
}

}  // namespace

cv::Mat draw_plates(const cv::Mat& picture, const std::vector<PlateMark>& plates,
                    const CliFont& font) {
  cv::Mat out = picture.clone();
  draw_plates_in_place(out, plates, font);
  return out;
}

void draw_plates_in_place(cv::Mat& out, const std::vector<PlateMark>& plates,
                          const CliFont& font) {
  for (const auto& plate : plates) {
    const int x1 = clamp_coordinate(plate.x1), y1 = clamp_coordinate(plate.y1);
    frame(out, x1, y1, clamp_coordinate(plate.x2), clamp_coordinate(plate.y2));
    const TextBox box = font.getbbox(plate.label);
    const int tw = box.right - box.left;
    const int th = box.bottom - box.top;
    // The tag sits above the frame when there is room. With text 12 high, y1 = 100 gives ty = 90
    // and a fill from row 73 to 95. With y1 = 20 the test 10 > 12 fails, so ty = 42 and the fill
    // covers rows 25 to 47, below the top edge.
    const int ty = (y1 - kTagGap > th) ? y1 - kTagGap : y1 + th + kTagGap;
    fill(out, x1, ty - th - kTagMargin, x1 + tw, ty + kTagMargin);
    font.draw(out, x1, ty - th, plate.label, kBlack);
  }
}

PlateMark plate_mark(py::handle row) {
  py::object bbox = row[py::str("bbox")];
  PlateMark mark;
  long* corners[] = {&mark.x1, &mark.y1, &mark.x2, &mark.y2};
  for (size_t i = 0; i < 4; ++i) {
    // int() cuts toward zero; a value beyond the native range is Python's OverflowError.
    const long value = PyLong_AsLong(py::int_(bbox[py::int_(i)]).ptr());
    // -1 is also a valid corner, so only a pending Python error marks a failure.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    *corners[i] = value;
  }
  py::object text = row.attr("get")("ocr_text", "N/A");
  py::object conf = row.attr("get")("ocr_conf", 0.0);
  // A confidence of 0.987 is shown as (0.99). The defaults above apply to missing keys, not to a
  // key that holds None.
  mark.label = py_args::text(text) + " (" + py_args::text(py::str("{:.2f}").format(conf)) + ")";
  return mark;
}

py::array draw_results(py::handle image, py::handle results) {
  cv::Mat picture = mat_from_array(image);
  py::object font_object = cli_module().attr("_get_cli_font")(kFontSize);
  auto font = font_object.cast<std::shared_ptr<CliFont>>();
  std::vector<PlateMark> plates;
  for (py::handle row : results) plates.push_back(plate_mark(row));
  without_gil([&] { draw_plates_in_place(picture, plates, *font); });
  return pyimg::to_array(picture);
}

}  // namespace vt::cli
