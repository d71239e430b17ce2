#pragma once
// The files `read` leaves: the JSON results and the annotated copies. Each is written whole
// under a temporary name beside it and then renamed over the path, so that a failed write (a
// full disk, a file-size limit) leaves the previous file as it was. A link at the path is
// followed and an existing file keeps its owner and permissions, as writing into it would; what
// opening the path for writing would refuse is refused (vt::update_file).
#include <filesystem>
#include <string_view>

#include <opencv2/core.hpp>

namespace vt::cli {

// Writes `text` to the file at `path`. Throws vt::Error(OS) as Python phrases OSError.
void save_result_text(const std::filesystem::path& path, std::string_view text);

// Writes the picture in the format that the path's extension names (JPEG, PNG, BMP, TIFF). An
// extension without an encoder is a ValueError; a failed encoding or write is vt::Error(OS).
void save_result_image(const std::filesystem::path& path, const cv::Mat& bgr);

}  // namespace vt::cli
