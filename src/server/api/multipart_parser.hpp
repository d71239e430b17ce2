#pragma once
// Form bodies: a streaming multipart/form-data parser (RFC 7578) that takes the body in pieces of
// any size as they arrive, and URL-encoded forms.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/http_message.hpp"

namespace vt::api {

// A body that is not a well-formed form; the client gets 400 with this text.
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary parameter of a multipart content type; nothing when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Limits {
    size_t max_files = 1000;
    size_t max_fields = 1000;
    size_t max_header_bytes = 16 * 1024;    // all header lines of one part
    size_t max_field_bytes = 1024 * 1024;   // a part that is not a file
  };

  explicit MultipartParser(std::string boundary);
  MultipartParser(std::string boundary, Limits limits);

  // Takes the next piece of the body; throws FormError as soon as the body cannot be a form.
  void feed(std::string_view data);
  // The body ended: the parts in order. Throws FormError when the closing delimiter is missing.
  std::vector<FormPart> finish();

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue };

  bool step();
  void begin_part(std::string_view header_block);
  void append_data(std::string_view data);

  std::string delimiter_;  // "\r\n--" + boundary
  Limits limits_;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not consumed yet
  std::vector<FormPart> parts_;
  size_t files_ = 0;
  size_t fields_ = 0;
};

// The (name, value) fields of an application/x-www-form-urlencoded body.
std::vector<FormPart> parse_urlencoded_form(std::string_view body);

}  // namespace vt::api
