#pragma once
// Fonts for the plate labels: a TrueType face through FreeType, or OpenCV's built-in Hershey
// font when no TrueType file can be loaded.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vt::cli {

struct TextBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

class CliFont {
 public:
  // Loads a TrueType file (first face of a collection) at a pixel size; nullptr when the file
  // is missing, unreadable or not a font.
  static std::shared_ptr<CliFont> load(const std::string& path, int size);
  // The built-in font, at its own size.
  static std::shared_ptr<CliFont> builtin();

  ~CliFont();
  CliFont(const CliFont&) = delete;
  CliFont& operator=(const CliFont&) = delete;

  // Bounding box of the text's ink relative to its anchor: the left end of the ascender line.
  TextBox getbbox(const std::string& utf8) const;
  // Draws the text with its anchor (left end of the ascender line) at (x, y), in the given
  // colour of the picture's channel order; pixels outside the picture are skipped.
  void draw(cv::Mat& picture, int x, int y, const std::string& utf8, const cv::Scalar& colour) const;

  const std::string& path() const { return path_; }  // empty for the built-in font
  int size() const { return size_; }

 private:
  struct Face;
  CliFont() = default;

  std::string path_;
  int size_ = 0;
  std::unique_ptr<Face> face_;
};

// The label font: the first of the platform's two TrueType candidates that loads, else the
// built-in font. `system` is the operating-system name ("Windows", "Darwin", "Linux", ...).
std::shared_ptr<CliFont> cli_font_for(const std::string& system, int size);

// The two TrueType candidates of a system, in the order they are tried.
std::vector<std::string> font_candidates(const std::string& system);

}  // namespace vt::cli
