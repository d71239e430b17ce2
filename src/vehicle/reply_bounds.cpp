#include "vehicle/reply_bounds.hpp"

#include "common/errors.hpp"

namespace vt::vehicle {

std::string excerpt(std::string_view text) {
  if (text.size() <= kErrorExcerptBytes) return std::string(text);
  std::size_t end = kErrorExcerptBytes;
  // Back off over continuation bytes so that a character is kept whole or left out.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

json::Json parse_reply(const std::string& body) {
  std::string failure;
  ErrorKind kind = ErrorKind::Value;
  try {
    return json::parse(body);
  } catch (const vt::Error& e) {
    failure = excerpt(e.what());
    kind = e.kind();
  }
  // Raised outside the handler, so that the full message does not ride along as the cause.
  raise(kind, failure);
}

}  // namespace vt::vehicle
