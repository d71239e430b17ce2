/*
 * Writes the pictures of one recognition as JPEG files and reports the names under which they were
 * stored. save_detection_images handles the full picture, the thumbnail and the crops in that
 * order, and a name enters the result only after its file is in place. The first two can come from
 * a PictureEncoding, whose threads start when it is constructed; without one they are encoded on
 * the spot. Crops are cut and encoded here either way.
 */
#include "server/core/detection_images.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <opencv2/imgproc.hpp>

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/image_codec.hpp"
#include "common/resample.hpp"
#include "server/core/server_log.hpp"

using vt::json::Json;

namespace vt::server {
namespace {

constexpr int kPictureQuality = 80;
constexpr int kCropQuality = 85;

// Written under a temporary name and renamed when whole, so that a failed write (a full disk, a
// file-size limit) leaves no part of a picture under its name for history to list. Not flushed to
// disk one by one, which would cost a disk round trip per picture, several per recognition. No
// sweep for temporaries a killed process left: it would scan the whole folder for each picture.
void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  try {
    AtomicFile file(path, ".tmp", 0666, {.sync = false, .sweep = false});
    file.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    file.commit();
  } catch (const AtomicFile::Failure& failure) {
    vt::raise_os_error(failure.error, path);
  }
}

std::vector<std::uint8_t> jpeg(const cv::Mat& image, int quality) {
  if (image.empty()) vt::raise(ErrorKind::Value, "cannot write empty image as JPEG");
  return vt::image::encode_jpeg(image, quality);
}

// min(floor, ceil) by how well each keeps the aspect ratio, at least 1.
int round_aspect(double number, const auto& error_of) {
  // A tie goes to the lower number. For a 1000 x 333 picture the height before rounding is 159.84;
  // 480/160 is nearer to the aspect 3.003 than 480/159, so 160 is taken.
  const int low = static_cast<int>(std::floor(number)), high = static_cast<int>(std::ceil(number));
  return std::max(error_of(high) < error_of(low) ? high : low, 1);
}

}  // namespace

PlateBox crop_box(const PlateBox& box, int width, int height) {
  // The cast drops the fraction, so a box whose longer side is under 10 pixels gets no margin. A
  // box from (100, 50) to (300, 100) gets 20 on each side and becomes (80, 30) to (320, 120) in a
  // 640 x 480 picture.
  const int pad = static_cast<int>(std::max(box.x2 - box.x1, box.y2 - box.y1) * 0.1);
  return {std::max(0, box.x1 - pad), std::max(0, box.y1 - pad), std::min(width, box.x2 + pad),
          std::min(height, box.y2 + pad)};
}

cv::Size thumbnail_size(int width, int height, int max) {
  if (max >= width && max >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // The longer side becomes max and the other follows from the aspect ratio; a square picture
  // takes this branch.
  if (1.0 >= aspect) {
    const int x = round_aspect(max * aspect, [&](int n) { return std::abs(aspect - static_cast<double>(n) / max); });
    return {x, max};
  }
  const int y = round_aspect(max / aspect, [&](int n) {
    // Height 0 cannot be divided by, and its error of 0 makes it win; round_aspect then lifts it
    // to 1. A 2000 x 2 picture gives 0.48, hence 0, hence a thumbnail of 480 x 1.
    return n == 0 ? 0.0 : std::abs(aspect - static_cast<double>(max) / n);
  });
  return {max, y};
}

cv::Mat thumbnail(const cv::Mat& bgr, int max) {
  const cv::Size size = thumbnail_size(bgr.cols, bgr.rows, max);
  // The result shares its pixels with the argument here, so writing to it would change the
  // picture.
  if (size == bgr.size()) return bgr;
  cv::Mat source = bgr;
  // Halving the ratio leaves the Lanczos pass at least about twice the target to work from. For
  // 4000 x 3000 and a target of 480 x 360 the ratio is 8.33 and the factor 4, giving 1000 x 750
  // first.
  const int factor = static_cast<int>(std::min(static_cast<double>(bgr.cols) / size.width,
                                               static_cast<double>(bgr.rows) / size.height) / 2.0);
  if (factor > 1) {
    cv::resize(bgr, source, cv::Size((bgr.cols + factor - 1) / factor, (bgr.rows + factor - 1) / factor), 0, 0,
               cv::INTER_AREA);
  }
  cv::Mat out(size, CV_8UC3);
  vt::resample::ImageView view{source.data, source.cols, source.rows, 3, static_cast<std::ptrdiff_t>(source.step)};
  vt::resample::resize(view, size.width, size.height, vt::resample::Filter::Lanczos, out.data,
                       static_cast<std::ptrdiff_t>(out.step), 1);
  return out;
}

// Each thread captures its own cv::Mat header, which keeps the pixels alive but does not copy
// them, so they must not be altered until both are done. Destroying the object waits for
// unfinished threads.
PictureEncoding::PictureEncoding(const cv::Mat& bgr)
    : full_(std::async(std::launch::async, [bgr] { return jpeg(bgr, kPictureQuality); })),
      thumbnail_(std::async(std::launch::async, [bgr] { return jpeg(vt::server::thumbnail(bgr), kPictureQuality); })) {}

// get() uses up the future, so full and thumbnail can each be called once per object.
std::vector<std::uint8_t> PictureEncoding::full() { return full_.get(); }

std::vector<std::uint8_t> PictureEncoding::thumbnail() { return thumbnail_.get(); }

Json save_detection_images(const cv::Mat& bgr, const std::vector<BoxEntry>& boxes, std::int64_t detection_id,
                           const std::string& results_dir, PictureEncoding* encoded) {
  const std::filesystem::path folder = std::filesystem::path(results_dir) / "images";
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) vt::raise_os_error(errno, folder.string());
  const std::string id = std::to_string(detection_id);
  Json paths = Json::object();
  try {
    const std::string full = id + "_full.jpg";
    write_file((folder / full).string(), encoded ? encoded->full() : jpeg(bgr, kPictureQuality));
    paths["full"] = full;
    const std::string thumb = id + "_thumb.jpg";
    write_file((folder / thumb).string(), encoded ? encoded->thumbnail() : jpeg(thumbnail(bgr), kPictureQuality));
    paths["thumbnail"] = thumb;
    Json crops = Json::array();
    for (std::size_t n = 0; n < boxes.size(); ++n) {
      if (!boxes[n].box) vt::raise(ErrorKind::Value, boxes[n].error);
      const PlateBox c = crop_box(*boxes[n].box, bgr.cols, bgr.rows);
      // A box beyond the right edge comes out of crop_box reversed: 700 to 800 in a picture 640
      // wide becomes 690 to 640. Equal edges pass this test and are refused by jpeg as an empty
      // image.
      if (c.x2 < c.x1) vt::raise(ErrorKind::Value, "Coordinate 'right' is less than 'left'");
      if (c.y2 < c.y1) vt::raise(ErrorKind::Value, "Coordinate 'lower' is less than 'upper'");
      const std::string name = id + "_crop_" + std::to_string(n) + ".jpg";
      write_file((folder / name).string(), jpeg(bgr(cv::Rect(c.x1, c.y1, c.x2 - c.x1, c.y2 - c.y1)), kCropQuality));
      crops.push_back(name);
    }
    // Added after the last box, so a result that has crops holds one name per box, in box order.
    paths["crops"] = std::move(crops);
  } catch (...) {
    vt::rethrow_if_interrupt();
    add_log("Image save error: " + vt::describe(std::current_exception()), "warning");
  }
  return paths;
}

}  // namespace vt::server
