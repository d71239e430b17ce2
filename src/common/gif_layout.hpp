#pragma once
// The records of a GIF file up to its first frame's pixel data: the logical screen, colour tables,
// extensions and the first image descriptor, read as Pillow reads them where the GIF format leaves
// room (see read_gif_layout).
#include <cstddef>
#include <optional>
#include <string_view>

namespace vt::image {

struct GifFrame {
  unsigned left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  std::string_view colours;  // the frame's own colour table, 3 bytes (red, green, blue) an entry
  unsigned code_size = 0;    // the LZW minimum code size, as the file gives it
  std::size_t data_at = 0;   // where the frame's data sub-blocks start
};

struct GifLayout {
  bool screen = false;  // the header, the logical screen descriptor and its colour table were read
  unsigned width = 0, height = 0;
  std::string_view colours;   // the screen's colour table, as GifFrame::colours
  int transparent = -1;       // the index that a graphic control extension before the frame gives
  std::optional<GifFrame> frame;
  std::string_view failure;   // why there is no frame ("GIF data is truncated", ...)
};

// Reads `data` up to the first frame's LZW code size byte. A byte that starts no record is passed
// over, as Pillow passes over it. An extension ends at its first empty data sub-block, as the GIF
// format has it; unlike Pillow, which reads on past an empty sub-block that comes first in an
// extension or right after a NETSCAPE2.0 block, taking the records after it for sub-blocks. Of the
// graphic control extensions before the frame, the last that gives a transparent index counts, as
// in Pillow, which also refuses one too short for its delay or that index.
GifLayout read_gif_layout(std::string_view data);

}  // namespace vt::image
