/*
 * Chooses where each annotated copy of a run is written. The constructor settles once whether the
 * output is a single file, a folder or a name pattern, and path_for builds a candidate from that.
 * Each candidate passes through claim, which remembers earlier answers, so results depend on call
 * order.
 */
#include "cli/copy_paths.hpp"

#include <algorithm>
#include <system_error>

#include "cli/recognition.hpp"
#include "common/ascii_text.hpp"

namespace fs = std::filesystem;

namespace vt::cli {
namespace {

std::string stem_of(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.substr(0, name.size() - path_suffix(path).size());
}

// Compares paths by spelling only: out/./a.jpg and out/a.jpg share a key, while links are not
// resolved.
std::string key_of(const fs::path& path) {
  std::string key = path.lexically_normal().generic_string();
#ifdef _WIN32
  key = ascii_lower(key);
#endif
  return key;
}

}  // namespace

AnnotatedCopyPaths::AnnotatedCopyPaths(const std::string& output, std::size_t image_count)
    : output_(output), single_(image_count == 1) {
  std::error_code ec;
  if (single_) {
    into_folder_ = false;
  } else {
    // A path without a file suffix names the folder of the copies, whether or not it exists yet.
    into_folder_ = fs::is_directory(output_, ec) || path_suffix(output_).empty();
  }
  const fs::path holder = into_folder_ ? output_ : output_.parent_path();
  if (!holder.empty()) folder_ = holder;
}

fs::path AnnotatedCopyPaths::path_for(const fs::path& image) {
  if (single_) return claim(output_);
  const std::string name = image.filename().string();
  if (into_folder_) return claim(output_ / ("detected_" + name));
  const fs::path folder = output_.parent_path();
  return claim(folder / ("detected_" + stem_of(image) + path_suffix(output_)));
}

fs::path AnnotatedCopyPaths::claim(const fs::path& candidate) {
  fs::path chosen = candidate;
  const std::string stem = stem_of(candidate);
  const std::string suffix = path_suffix(candidate);
  // Two images named a.jpg give detected_a.jpg and detected_a_2.jpg; files already on disk are not
  // consulted.
  for (int n = 2; used_.count(key_of(chosen)); ++n)
    chosen = candidate.parent_path() / (stem + "_" + std::to_string(n) + suffix);
  used_.insert(key_of(chosen));
  return chosen;
}

}  // namespace vt::cli
