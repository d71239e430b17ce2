#pragma once
// The JSON records of the outside schema module (vantrel_anpr.server.models_schema) as the route
// table uses them: to check request bodies and to describe bodies and replies in the API
// document. GIL held.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "server/api/route_spec.hpp"

namespace vt::api {

// `record_class` and every record class its fields nest, read from their FIELDS tables.
std::vector<Record> records_of(const pybind11::handle& record_class);

}  // namespace vt::api
