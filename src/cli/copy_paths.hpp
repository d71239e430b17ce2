#pragma once
// Where `read --output` puts the annotated copies of one run.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vt::cli {

class AnnotatedCopyPaths {
 public:
  // `output` as the user gave it; `image_count` is the length of the run's file list. Whether
  // `output` names an existing folder is decided here, once.
  AnnotatedCopyPaths(const std::string& output, std::size_t image_count);

  // The folder that holds the copies, to be created before the first image; nothing when the
  // copies go to the working directory.
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

  // The path of the copy of `image`. For several images it is "detected_" + the image's name;
  // a name already given out in this run gets "_2", "_3", ... before its extension.
  std::filesystem::path path_for(const std::filesystem::path& image);

 private:
  std::filesystem::path claim(const std::filesystem::path& candidate);

  std::filesystem::path output_;
  bool single_ = false;
  bool into_folder_ = false;  // several images, copies named after the image inside output_
  std::optional<std::filesystem::path> folder_;
  std::set<std::string> used_;
};

}  // namespace vt::cli
