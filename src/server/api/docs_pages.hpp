#pragma once
// The documentation pages at /docs (interactive) and /redoc (reference): self-contained HTML
// that renders the API document in the browser, with no script from elsewhere.
#include <string>

namespace vt::api {

std::string docs_page(const std::string& title, const std::string& document_url);
std::string redoc_page(const std::string& title, const std::string& document_url);

// The page template, embedded from docs/api_page.html at build time.
const std::string& api_page_template();

}  // namespace vt::api
