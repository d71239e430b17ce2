/*
 * Draws a random boundary and writes form parts around it into one string; the request's
 * Content-Type header must name the same boundary, because the receiver splits the body by it.
 */
#include "common/multipart.hpp"

#include <openssl/rand.h>

#include "common/errors.hpp"

namespace vt::http {
namespace {

constexpr int kBoundaryDigits = 39;  // 10^39 > 2^128

// A header parameter value with the characters that would end it or its line escaped.
void append_escaped_name(std::string& out, std::string_view name) {
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string multipart_boundary(std::string_view prefix) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) raise(ErrorKind::Runtime, "no random bytes for a multipart boundary");
  unsigned __int128 value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  // Filled with zeros first, so a small value keeps its leading zeros and the length stays 39; the
  // loop writes from the last digit backwards.
  std::string digits(kBoundaryDigits, '0');
  for (int i = kBoundaryDigits - 1; i >= 0 && value != 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(prefix) + digits;
}

std::string multipart_body(const std::string& boundary, const std::vector<FormPart>& parts) {
  const std::string_view crlf = "\r\n";
  // Only an estimate to spare reallocations: file names, content types and escapes are not
  // counted, and the string grows if they need more.
  std::size_t size = boundary.size() + 8;
  for (const auto& part : parts) size += 160 + boundary.size() + part.name.size() + part.data.size();
  std::string body;
  body.reserve(size);
  for (const auto& part : parts) {
    body.append("--").append(boundary).append(crlf);
    body.append("Content-Disposition: form-data; name=\"");
    append_escaped_name(body, part.name);
    body.append("\"");
    if (part.filename) {
      body.append("; filename=\"");
      append_escaped_name(body, *part.filename);
      body.append("\"");
    }
    body.append(crlf);
    if (part.content_type) body.append("Content-Type: ").append(*part.content_type).append(crlf);
    // The CR LF after the data belongs to the next delimiter, so the receiver gets the data
    // without it.
    body.append(crlf).append(part.data).append(crlf);
  }
  body.append("--").append(boundary).append("--").append(crlf);
  return body;
}

}  // namespace vt::http
