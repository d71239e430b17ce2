#pragma once
// A check of a GIF frame's LZW codes: giflib decodes a code that its table does not define yet into
// some colour, where Pillow (and the GIF format) take the data for broken.
#include <cstdint>
#include <string_view>

namespace vt::image {

// False when one of the codes that make the frame's first `pixels` pixels is used before the code
// table defines it: a code above the entry being defined, or a first code after a clear code that
// is no pixel value. `sub_blocks` is the frame's data after its LZW code size byte; the codes are
// read at the widths that giflib reads them at. The data's end, an empty sub-block and the end code
// end the check with true: where pixels are still missing there, giflib refuses the frame itself.
bool gif_codes_defined(std::string_view sub_blocks, unsigned code_size, std::uint64_t pixels);

}  // namespace vt::image
