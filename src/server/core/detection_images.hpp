#pragma once
// The saved images of one recognition, in the `images` folder of the results folder:
//   <id>_full.jpg    the whole picture, JPEG quality 80
//   <id>_thumb.jpg   a reduced copy that fits inside 480 x 480 (aspect kept, never enlarged),
//                    Lanczos-resampled, quality 80
//   <id>_crop_<n>.jpg  plate box n grown by a tenth of its longer side, clipped to the
//                    picture, quality 85
// Plain C++ without Python: callers release the GIL around it.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/json_text.hpp"

namespace vt::server {

struct PlateBox {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// A plate box as the pipeline gave it, or the text of the error its conversion met (a box that
// does not hold four numbers); the error ends the saving when that box's turn comes.
struct BoxEntry {
  std::optional<PlateBox> box;
  std::string error;
};

// The crop rectangle of a box in a width x height picture: (left, top, right, bottom), right and
// bottom exclusive.
PlateBox crop_box(const PlateBox& box, int width, int height);

// The thumbnail size of a width x height picture: the largest size inside max x max with the
// picture's aspect ratio (the image library's rounding); the picture's own size when it fits.
cv::Size thumbnail_size(int width, int height, int max = 480);

// The picture reduced to thumbnail_size (a box-filter reduction by a whole factor first, while
// the picture is more than twice the target, then Lanczos), or the picture itself when it fits.
cv::Mat thumbnail(const cv::Mat& bgr, int max = 480);

// The full picture and its thumbnail encoded as JPEG on helper threads, started as soon as the
// picture is decoded, so that the encoding runs while the models read the picture.
class PictureEncoding {
 public:
  explicit PictureEncoding(const cv::Mat& bgr);
  // The JPEG bytes; an encoding error is thrown here.
  std::vector<std::uint8_t> full();
  std::vector<std::uint8_t> thumbnail();

 private:
  std::future<std::vector<std::uint8_t>> full_;
  std::future<std::vector<std::uint8_t>> thumbnail_;
};

// Creates `results_dir`/images (not its parents: a missing results folder is an error that
// reaches the caller), then writes the files of detection `detection_id`. Returns ImagePaths
// {full, thumbnail, crops}; a write or encoding error (or a bad box) ends the saving with the
// warning "Image save error: ..." and the mapping holds what was written before it. Each file is
// written whole under a temporary name and then renamed, so a failed write leaves nothing under
// the picture's name.
// `encoded`, when given, holds the full picture and thumbnail already being encoded.
vt::json::Json save_detection_images(const cv::Mat& bgr, const std::vector<BoxEntry>& boxes,
                                     std::int64_t detection_id, const std::string& results_dir,
                                     PictureEncoding* encoded = nullptr);

}  // namespace vt::server
