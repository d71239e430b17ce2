#pragma once
// multipart/form-data request bodies (RFC 7578), built in memory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::http {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;      // a file part names its file
  std::optional<std::string> content_type;  // no Content-Type line when absent
  std::string_view data;                    // must outlive the call that writes the body
};

// `prefix` followed by 39 random decimal digits (128 bits from the system's random source), so
// that no part's content can guess and forge the boundary.
std::string multipart_boundary(std::string_view prefix);

// The parts in order, each as "--boundary", its Content-Disposition (and Content-Type) lines,
// an empty line and its data, then the closing "--boundary--"; every line ends in CR LF. In
// names and file names '"', CR and LF are written %22, %0D and %0A (as browsers do), so a name
// cannot end its header line or add fields; types go in verbatim, and the data is not searched
// for the boundary.
std::string multipart_body(const std::string& boundary, const std::vector<FormPart>& parts);

}  // namespace vt::http
