/*
 * Passes each message to the shared console printer with this reader's fixed colour and tag.
 */
#include "reader/first_gen_lines.hpp"

#include "common/console.hpp"

namespace vt::reader {

void print_ocr_line(const std::string& message) { console::print_tagged(console::kRed, "[OCR] ", message); }

}  // namespace vt::reader
