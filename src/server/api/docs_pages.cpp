/*
 * Builds the two documentation pages from one shared HTML template. Both public functions go
 * through the same helper, which copies the template, fills its three placeholders and returns the
 * result; the pages differ in their mode word and title suffix.
 */
#include "server/api/docs_pages.hpp"

namespace vt::api {
namespace {

// Covers both quote characters as well as the markup signs, so the result also fits inside a
// quoted attribute.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder
  // itself cannot loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string page(const std::string& title, const std::string& document_url, const char* mode, const char* suffix) {
  std::string html = api_page_template();
  replace_all(html, "@TITLE@", html_escape(title + suffix));
  replace_all(html, "@MODE@", mode);
  replace_all(html, "@DOCUMENT_URL@", html_escape(document_url));
  return html;
}

}  // namespace

std::string docs_page(const std::string& title, const std::string& document_url) {
  return page(title, document_url, "docs", " - Swagger UI");
}

std::string redoc_page(const std::string& title, const std::string& document_url) {
  return page(title, document_url, "redoc", " - ReDoc");
}

}  // namespace vt::api
