/*
 * Turns form bodies into FormPart lists. feed() appends to pending_ and calls step() until it
 * needs more bytes; each step consumes a complete piece of input and moves the state on:
 * delimiter, headers, body, and back to a delimiter until the closing one leads to Epilogue.
 * begin_part() adds a part to parts_, and append_data() fills the last one, so headers must have
 * been parsed before data arrives. finish() is called once, after the last feed(), because it
 * moves the parts out.
 */
#include "server/api/multipart_parser.hpp"

#include <utility>

#include "common/ascii_text.hpp"
#include "common/utf8_check.hpp"
#include "server/api/url_text.hpp"

namespace vt::api {
namespace {

constexpr const char* kInvalid = "Invalid multipart data.";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value such as `form-data; name="a"; filename="b.jpg"`: names in
// lower case, quoted values unquoted (a backslash escapes the next character).
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Starts at the first semicolon, so the leading value (`form-data` or the media type) is passed
  // over.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find_first_of("=;", i);
    // A parameter without '=' is dropped: in `form-data; x; name="a"` the search stops at the
    // semicolon after x, and the loop goes on from there to name.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = vt::ascii_lower(trim(value.substr(i, eq - i)));
    std::string text;
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        text += value[j];
      }
      // j stands on the closing quote, so a semicolon inside the quotes does not end the
      // parameter. With no closing quote, j is at the end, nothing is found and the loop stops.
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      text = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    params.emplace_back(std::move(name), std::move(text));
  }
  return params;
}

// The first of several equal names wins. The pointer leads into `params`, so callers keep that
// vector in a variable for as long as they use the result.
const std::string* param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

// filename*=utf-8''%e2%82%ac.jpg (RFC 5987); nothing when the form is not that.
std::optional<std::string> extended_value(const std::string& text) {
  const size_t first = text.find('\'');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = text.find('\'', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return percent_decode(std::string_view(text).substr(second + 1));
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string* value = nullptr;
  auto params = header_params(content_type);
  value = param(params, "boundary");
  if (!value || value->empty() || value->size() > 200) return std::nullopt;
  return *value;
}

MultipartParser::MultipartParser(std::string boundary) : MultipartParser(std::move(boundary), Limits{}) {}

MultipartParser::MultipartParser(std::string boundary, Limits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {
  // The first delimiter may open the body without a line break before it.
  pending_ = "\r\n";
}

void MultipartParser::feed(std::string_view data) {
  if (state_ == State::Epilogue) return;
  pending_.append(data.data(), data.size());
  while (step()) {
  }
}

bool MultipartParser::step() {
  switch (state_) {
    case State::Preamble: {
      const size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // Keep only what could still begin a delimiter.
        if (pending_.size() >= delimiter_.size()) pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
        return false;
      }
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::AfterDelimiter: {
      // Two bytes are needed to tell the closing "--" from a line break; until then nothing is
      // consumed and the next feed() tries again.
      if (pending_.size() < 2) return false;
      if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::Epilogue;
        pending_.clear();
        return false;
      }
      // Transport padding (blanks) may follow a delimiter before its line break.
      size_t i = 0;
      while (i < pending_.size() && (pending_[i] == ' ' || pending_[i] == '\t')) ++i;
      // Bounds the padding, which stays in pending_ and is scanned again on each feed() until the
      // line break arrives.
      if (i > 256) throw FormError(kInvalid);
      if (pending_.size() - i < 2) return false;
      if (pending_.compare(i, 2, "\r\n") != 0) throw FormError(kInvalid);
      pending_.erase(0, i + 2);
      state_ = State::Headers;
      return true;
    }
    case State::Headers: {
      size_t end;
      size_t skip;
      // A line break right here means a part without headers: the empty block makes begin_part()
      // throw for want of a content-disposition. Otherwise the 4 skipped bytes are the end of the
      // last header line and the blank line.
      if (pending_.compare(0, 2, "\r\n") == 0) {
        end = 0;
        skip = 2;
      } else {
        end = pending_.find("\r\n\r\n");
        skip = 4;
      }
      if (end == std::string::npos) {
        // Checked before the blank line has arrived too, so that a header block without an end
        // cannot make pending_ grow on and on.
        if (pending_.size() > limits_.max_header_bytes) throw FormError(kInvalid);
        return false;
      }
      if (end > limits_.max_header_bytes) throw FormError(kInvalid);
      begin_part(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + skip);
      state_ = State::Body;
      return true;
    }
    case State::Body: {
      const size_t at = pending_.find(delimiter_);
      if (at == std::string::npos) {
        // The tail may be the start of a delimiter split between two pieces. With boundary "abc"
        // the delimiter has 7 bytes, so 6 are kept: of 10 pending bytes without a delimiter, 4 go
        // to the part now.
        const size_t keep = delimiter_.size() - 1;
        if (pending_.size() > keep) {
          append_data(std::string_view(pending_).substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
        }
        return false;
      }
      // The line break before the boundary belongs to the delimiter, so "hi\r\n--abc" gives the
      // data "hi".
      append_data(std::string_view(pending_).substr(0, at));
      pending_.erase(0, at + delimiter_.size());
      state_ = State::AfterDelimiter;
      return true;
    }
    case State::Epilogue:
      return false;
  }
  return false;
}

void MultipartParser::begin_part(std::string_view header_block) {
  FormPart part;
  size_t start = 0;
  while (start < header_block.size()) {
    size_t end = header_block.find("\r\n", start);
    if (end == std::string_view::npos) end = header_block.size();
    const std::string_view line = header_block.substr(start, end - start);
    start = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw FormError(kInvalid);
    part.headers.push_back({vt::ascii_lower(trim(line.substr(0, colon))),
                            vt::utf8_replace(trim(line.substr(colon + 1)))});
  }
  const std::string* disposition = find_header(part.headers, "content-disposition");
  if (!disposition) throw FormError(kInvalid);
  const auto params = header_params(*disposition);
  const std::string* name = param(params, "name");
  if (!name) throw FormError(kInvalid);
  part.name = *name;
  // The extended form takes precedence; when it cannot be decoded, the plain filename is used
  // instead.
  if (const std::string* extended = param(params, "filename*")) {
    if (auto decoded = extended_value(*extended)) part.filename = vt::utf8_replace(*decoded);
  }
  if (!part.filename) {
    if (const std::string* filename = param(params, "filename")) part.filename = *filename;
  }
  if (const std::string* type = find_header(part.headers, "content-type")) part.content_type = *type;
  // Having a filename at all makes the part a file, even `filename=""`. The counters go up before
  // the comparison, so with a limit of 1000 the 1000th part of a kind passes and the 1001st
  // throws.
  if (part.filename) {
    if (++files_ > limits_.max_files)
      throw FormError("Too many files. Maximum number of files is " + std::to_string(limits_.max_files) + ".");
  } else if (++fields_ > limits_.max_fields) {
    throw FormError("Too many fields. Maximum number of fields is " + std::to_string(limits_.max_fields) + ".");
  }
  parts_.push_back(std::move(part));
}

void MultipartParser::append_data(std::string_view data) {
  FormPart& part = parts_.back();
  // Tested before appending, so a field never grows past the limit; exactly 1048576 bytes still
  // pass by default, and one more throws with "1024KB". File parts have no size limit here.
  if (!part.filename && part.data.size() + data.size() > limits_.max_field_bytes)
    throw FormError("Part exceeded maximum size of " + std::to_string(limits_.max_field_bytes / 1024) + "KB.");
  part.data.append(data.data(), data.size());
}

std::vector<FormPart> MultipartParser::finish() {
  if (state_ != State::Epilogue) throw FormError(kInvalid);
  // Done on the complete text because a multi-byte character may be split between two
  // append_data() calls. File data keeps its bytes as received.
  for (auto& part : parts_)
    if (!part.filename) part.data = vt::utf8_replace(part.data);
  return std::move(parts_);
}

// These parts have no filename, so they look like the text fields of a multipart form.
std::vector<FormPart> parse_urlencoded_form(std::string_view body) {
  std::vector<FormPart> parts;
  for (auto& [name, value] : parse_query(body)) {
    FormPart part;
    part.name = std::move(name);
    part.data = std::move(value);
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace vt::api
