/*
 * Measures label text and blends it into a picture, using FreeType glyph bitmaps when a scalable
 * face was loaded and OpenCV's Hershey strokes otherwise. The choice is fixed at construction:
 * load() fills face_, builtin() leaves it null, and getbbox() and draw() branch on that. On the
 * FreeType path both go through for_each_glyph(), so the measured box and the drawn pixels come
 * from the same pen positions. The FreeType library object is shared by the whole process, and a
 * mutex guards the opening and closing of faces.
 */
#include "cli/cli_font.hpp"

#include <algorithm>
#include <mutex>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <opencv2/imgproc.hpp>

namespace vt::cli {
namespace {

// Hershey stand-in for the built-in font: about 11 pixels from cap line to descender.
constexpr int kHersheyFace = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kHersheyScale = 0.4;
constexpr int kHersheyThickness = 1;

// Creating and destroying faces changes the shared library object: one at a time.
std::mutex& face_mutex() {
  static std::mutex mutex;
  return mutex;
}

FT_Library freetype() {
  // Set up on first use and kept for the life of the process. A failed start leaves a null handle
  // that is not retried, so load() then keeps returning nullptr.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
    return lib;
  }();
  return library;
}

// Decodes UTF-8; malformed bytes become U+FFFD.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int extra = c < 0x80            ? 0
                      : (c & 0xE0) == 0xC0 ? 1
                      : (c & 0xF0) == 0xE0 ? 2
                      : (c & 0xF8) == 0xF0 ? 3
                                           : -1;
    // The last byte needed is at i + extra, so a sequence cut off by the end of the text counts as
    // malformed. Only the lead byte is consumed; decoding resumes at the next one.
    if (extra < 0 || i + extra >= text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The shifted mask drops the length bits of the lead byte. For C3 A9, extra is 1 and the mask
    // 0x1F, so 0xC3 gives 3, and (3 << 6) | 0x29 is 0xE9.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// The result has one '?' per code point outside ASCII, not one per byte, so a two-byte letter
// takes up one character.
std::string ascii_only(const std::string& text) {
  std::string out;
  for (char32_t cp : code_points(text)) out += cp < 0x80 ? static_cast<char>(cp) : '?';
  return out;
}

// Rounds up from units of 1/64 pixel: 64 gives 1 and 65 gives 2.
int ceil_26_6(FT_Pos value) { return static_cast<int>((value + 63) >> 6); }

}  // namespace

struct CliFont::Face {
  FT_Face face = nullptr;
  ~Face() {
    if (!face) return;
    std::lock_guard<std::mutex> lock(face_mutex());
    FT_Done_Face(face);
  }
};

// Defined here because unique_ptr needs the complete Face to delete it.
CliFont::~CliFont() = default;

std::shared_ptr<CliFont> CliFont::load(const std::string& path, int size) {
  FT_Library library = freetype();
  if (!library || size <= 0) return nullptr;
  auto face = std::make_unique<Face>();
  {
    // The lock must end with this block. ~Face() takes the same non-recursive mutex, so a face
    // rejected by the size check below would deadlock if it were still held.
    std::lock_guard<std::mutex> lock(face_mutex());
    if (FT_New_Face(library, path.c_str(), 0, &face->face) != 0) {
      face->face = nullptr;
      return nullptr;
    }
  }
  // Bitmap-only fonts are refused, as they cannot be scaled to an arbitrary size. A width of 0
  // means the same as the height.
  if (!FT_IS_SCALABLE(face->face) || FT_Set_Pixel_Sizes(face->face, 0, size) != 0) return nullptr;
  std::shared_ptr<CliFont> font(new CliFont());
  font->path_ = path;
  font->size_ = size;
  font->face_ = std::move(face);
  return font;
}

std::shared_ptr<CliFont> CliFont::builtin() {
  std::shared_ptr<CliFont> font(new CliFont());
  int baseline = 0;
  font->size_ = cv::getTextSize("Ag", kHersheyFace, kHersheyScale, kHersheyThickness, &baseline).height +
                baseline;
  return font;
}

namespace {

// Renders each glyph of the text in turn and calls fn(slot, pen_x) with the glyph's pen
// position (kerning applied); returns the pen position after the last glyph.
template <typename Fn>
int for_each_glyph(FT_Face face, const std::string& utf8, Fn&& fn) {
  int pen = 0;
  FT_UInt previous = 0;
  for (char32_t cp : code_points(utf8)) {
    const FT_UInt glyph = FT_Get_Char_Index(face, cp);
    if (previous && FT_HAS_KERNING(face)) {
      FT_Vector kern;
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &kern) == 0) pen += kern.x >> 6;
    }
    previous = glyph;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
      continue;
    // The slot belongs to the face and is overwritten by the next load, so fn must use the bitmap
    // before it returns.
    fn(face->glyph, pen);
    pen += static_cast<int>(face->glyph->advance.x >> 6);
  }
  return pen;
}

}  // namespace

TextBox CliFont::getbbox(const std::string& utf8) const {
  if (!face_) {
    int baseline = 0;
    const cv::Size size =
        cv::getTextSize(ascii_only(utf8), kHersheyFace, kHersheyScale, kHersheyThickness, &baseline);
    return {0, 0, size.width, size.height + baseline};
  }
  const int ascender = ceil_26_6(face_->face->size->metrics.ascender);
  TextBox box;
  bool inked = false;
  const int pen = for_each_glyph(face_->face, utf8, [&](const FT_GlyphSlot slot, int pen_x) {
    const int left = pen_x + slot->bitmap_left;
    const int top = ascender - slot->bitmap_top;
    const int right = left + static_cast<int>(slot->bitmap.width);
    const int bottom = top + static_cast<int>(slot->bitmap.rows);
    if (slot->bitmap.width == 0 || slot->bitmap.rows == 0) return;
    if (!inked) {
      box = {std::min(0, left), top, right, bottom};
      inked = true;
    } else {
      box.left = std::min(box.left, left);
      box.top = std::min(box.top, top);
      box.right = std::max(box.right, right);
      box.bottom = std::max(box.bottom, bottom);
    }
  });
  // Spaces leave no ink but advance the pen, so trailing ones still widen the box. For a text
  // without ink, top and bottom stay 0.
  box.right = std::max(box.right, pen);
  return box;
}

void CliFont::draw(cv::Mat& picture, int x, int y, const std::string& utf8,
                   const cv::Scalar& colour) const {
  if (!face_) {
    int baseline = 0;
    const std::string text = ascii_only(utf8);
    const cv::Size size = cv::getTextSize(text, kHersheyFace, kHersheyScale, kHersheyThickness, &baseline);
    // putText() places the baseline at the given y, so adding the height puts the top of the text
    // at y.
    cv::putText(picture, text, cv::Point(x, y + size.height), kHersheyFace, kHersheyScale, colour,
                kHersheyThickness, cv::LINE_AA);
    return;
  }
  const int ascender = ceil_26_6(face_->face->size->metrics.ascender);
  for_each_glyph(face_->face, utf8, [&](const FT_GlyphSlot slot, int pen_x) {
    const FT_Bitmap& bitmap = slot->bitmap;
    const int gx = x + pen_x + slot->bitmap_left;
    const int gy = y + ascender - slot->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int py = gy + static_cast<int>(row);
      if (py < 0 || py >= picture.rows) continue;
      const unsigned char* coverage = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
      // The picture must hold 8-bit pixels of three channels; its type is not checked here.
      auto* line = picture.ptr<cv::Vec3b>(py);
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int px = gx + static_cast<int>(col);
        const int alpha = coverage[col];
        if (px < 0 || px >= picture.cols || alpha == 0) continue;
        for (int ch = 0; ch < 3; ++ch) {
          const int base = line[px][ch];
          const int target = static_cast<int>(colour[ch]);
          line[px][ch] = static_cast<unsigned char>(base + ((target - base) * alpha + 127) / 255);
        }
      }
    }
  });
}

std::vector<std::string> font_candidates(const std::string& system) {
  if (system == "Windows") return {"C:/Windows/Fonts/arial.ttf", "C:/Windows/Fonts/consola.ttf"};
  if (system == "Darwin")
    return {"/System/Library/Fonts/Helvetica.ttc", "/System/Library/Fonts/SFNSMono.ttf"};
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
          "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"};
}

std::shared_ptr<CliFont> cli_font_for(const std::string& system, int size) {
  // A size of 0 or less makes each load() fail and so ends in the built-in font, which ignores the
  // requested size. The size in effect is the one size() returns.
  for (const auto& path : font_candidates(system))
    if (auto font = CliFont::load(path, size)) return font;
  return CliFont::builtin();
}

}  // namespace vt::cli
