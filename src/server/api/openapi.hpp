#pragma once
// The OpenAPI 3.1 document of the application, generated from its route table in the form
// Python web frameworks give it (operation ids, summaries, parameter schemas, form bodies).
#include <string>
#include <vector>

#include "server/api/route_spec.hpp"

namespace vt::api {

struct ApiInfo {
  std::string title;
  std::string description;
  std::string version;
};

// `reply_schemas`: schemas of reply records by name (the routes' reply_record), added to the
// document's components as they are.
Json openapi_document(const ApiInfo& info, const std::vector<Route>& routes, const Json& reply_schemas);

// "history_search" -> "History Search", as Python's str.title() spells it.
std::string title_case(const std::string& name);

}  // namespace vt::api
