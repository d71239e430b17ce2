#pragma once
// The OpenAPI 3.1 document of the application, generated from its route table in the form
// Python web frameworks give it (operation ids, summaries, parameter schemas, form bodies).
#include <map>
#include <string>
#include <vector>

#include "server/api/route_spec.hpp"

namespace vt::api {

struct ApiInfo {
  std::string title;
  std::string description;
  std::string version;
};

// `records`: the JSON records the routes name (bodies and replies), with the records they nest.
Json openapi_document(const ApiInfo& info, const std::vector<Route>& routes,
                      const std::map<std::string, Record>& records);

// "history_search" -> "History Search", as Python's str.title() spells it.
std::string title_case(const std::string& name);

}  // namespace vt::api
