/*
 * Decides from the Transfer-Encoding fields whether a request's body can be read, and with which
 * status to refuse it if not. The fields are first flattened into one ordered list of codings, and
 * the decision then looks at the last entry and at those before it.
 */
#include "server/api/transfer_coding.hpp"

#include <string_view>
#include <vector>

#include "common/ascii_text.hpp"

namespace vt::api {

namespace {

bool is_token_char(char c) {
  return vt::ascii_is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The name is a view into the request's header text, so a Coding must not outlive the request.
struct Coding {
  std::string_view name;
  bool has_parameters = false;
};

// The codings of every Transfer-Encoding field in order (empty list elements skipped); false
// when an element is not a coding name, optionally followed by parameters.
bool read_codings(const Request& request, std::vector<Coding>& codings) {
  for (const auto& header : request.headers) {
    // An exact comparison, which relies on header names being held in lower case.
    if (header.name != "transfer-encoding") continue;
    std::string_view rest = header.value;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view element = trim_blanks(rest.substr(0, comma));
      if (!element.empty()) {
        size_t end = 0;
        while (end < element.size() && is_token_char(element[end])) ++end;
        const std::string_view after = trim_blanks(element.substr(end));
        // "gzip;level=1" is a name with parameters; "gzip x" is refused, because only a semicolon
        // may follow the name.
        if (end == 0 || (!after.empty() && after.front() != ';')) return false;
        codings.push_back({element.substr(0, end), !after.empty()});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

}  // namespace

int transfer_coding_refusal(const Request& request) {
  if (!request.header("transfer-encoding")) return 0;
  std::vector<Coding> codings;
  // The list is empty when the fields hold nothing but commas and blanks.
  if (request.http_minor == 0 || !read_codings(request, codings) || codings.empty()) return 400;
  const Coding& last = codings.back();
  if (!vt::ascii_iequals(last.name, "chunked") || last.has_parameters) return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (vt::ascii_iequals(codings[i].name, "chunked")) return 400;
  // "chunked" alone gives 0, "gzip, chunked" gives 501; "chunked, chunked" was already refused
  // above.
  return codings.size() == 1 ? 0 : 501;
}

}  // namespace vt::api
