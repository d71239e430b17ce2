#pragma once
// Console lines of the first-generation reader: red, tagged "[OCR] ".
#include <string>

namespace vt::reader {

void print_ocr_line(const std::string& message);

}  // namespace vt::reader
