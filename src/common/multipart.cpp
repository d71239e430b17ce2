#include "common/multipart.hpp"

#include <chrono>

namespace vt::http {

std::string multipart_boundary() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = static_cast<long long>(std::chrono::duration<double>(now).count() * 1000);
  return "----B" + std::to_string(ms);
}

std::string multipart_body(const std::string& boundary, const std::vector<FormPart>& parts) {
  const std::string_view crlf = "\r\n";
  std::size_t size = boundary.size() + 8;
  for (const auto& part : parts) size += 160 + boundary.size() + part.name.size() + part.data.size();
  std::string body;
  body.reserve(size);
  for (const auto& part : parts) {
    body.append("--").append(boundary).append(crlf);
    body.append("Content-Disposition: form-data; name=\"").append(part.name).append("\"");
    if (part.filename) body.append("; filename=\"").append(*part.filename).append("\"");
    body.append(crlf);
    if (part.content_type) body.append("Content-Type: ").append(*part.content_type).append(crlf);
    body.append(crlf).append(part.data).append(crlf);
  }
  body.append("--").append(boundary).append("--").append(crlf);
  return body;
}

}  // namespace vt::http
