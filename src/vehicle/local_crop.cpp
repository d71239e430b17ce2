/*
 * Cuts the surroundings of a plate box out of a picture and scales them for the model, and
 * separately shrinks a picture to a long side. expand_crop scales up as well as down, while
 * shrink_to_long never enlarges. Either may return a Mat that shares the input's pixels.
 */
#include "vehicle/local_crop.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "common/errors.hpp"
#include "common/image_resize.hpp"

namespace vt::vehicle {

cv::Mat expand_crop(const cv::Mat& picture, const std::vector<double>& ltrb, int expand10,
                    int target_long) {
  if (ltrb.size() < 4) raise(ErrorKind::Index, "list index out of range");
  const double W = picture.cols, H = picture.rows;
  // The box holds fractions of the picture. With width 1000, x from 0.4 to 0.5 and expand10 of 10,
  // 400 to 500 widens to 300 to 600.
  double x1 = ltrb[0] * W, y1 = ltrb[1] * H, x2 = ltrb[2] * W, y2 = ltrb[3] * H;
  double e = expand10 / 10.0;
  // Counting at least one pixel lets an empty box grow too.
  double dx = (x2 - x1 >= 1.0 ? x2 - x1 : 1.0) * e;
  double dy = (y2 - y1 >= 1.0 ? y2 - y1 : 1.0) * e;
  double X1 = x1 - dx >= 0.0 ? x1 - dx : 0.0;
  double Y1 = y1 - dy >= 0.0 ? y1 - dy : 0.0;
  double X2 = x2 + dx <= W ? x2 + dx : W;
  double Y2 = y2 + dy <= H ? y2 + dy : H;
  int left = static_cast<int>(X1), top = static_cast<int>(Y1);
  int right = static_cast<int>(X2), bottom = static_cast<int>(Y2);
  int cw = right - left, ch = bottom - top;
  // A box wholly outside the picture falls back to all of it.
  if (cw <= 0 || ch <= 0) return picture;
  cv::Mat crop = picture(cv::Rect(left, top, cw, ch));
  double s = static_cast<double>(target_long) / std::max(cw, ch);
  if (s == 1.0) return crop;
  return image::resize_lanczos(crop, std::max(1, static_cast<int>(cw * s)), std::max(1, static_cast<int>(ch * s)));
}

cv::Mat shrink_to_long(const cv::Mat& picture, int target_long) {
  int longest = std::max(picture.cols, picture.rows);
  if (longest <= 0) return picture;
  double s = static_cast<double>(target_long) / longest;
  if (s >= 1.0) return picture;
  cv::Mat out;
  cv::resize(picture, out,
             cv::Size(std::max(1, static_cast<int>(picture.cols * s)),
                      std::max(1, static_cast<int>(picture.rows * s))),
             0, 0, cv::INTER_AREA);
  return out;
}

}  // namespace vt::vehicle
