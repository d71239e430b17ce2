/*
 * Looks up a route's converted inputs by name: each value sits at the index of its declaration in
 * the route's params, and every typed getter finds it through the same linear search.
 */
#include "server/api/call.hpp"

#include <stdexcept>

namespace vt::api {

// Slots start as std::monostate, so an input never set reads as absent.
Call::Call(Request& request, const Route& route, Application& app)
    : request_(request), route_(route), app_(app), inputs_(route.params.size()) {}

const InputValue& Call::input(std::string_view name) const {
  for (size_t i = 0; i < route_.params.size(); ++i)
    if (route_.params[i].name == name) return inputs_[i];
  throw std::logic_error("route " + route_.name + " declares no input " + std::string(name));
}

// Null for a value of any other type too, not just an absent one.
const std::string* Call::text(std::string_view name) const {
  const auto& value = input(name);
  return std::holds_alternative<std::string>(value) ? &std::get<std::string>(value) : nullptr;
}

// Throws std::bad_variant_access when the input is absent or of another type.
std::int64_t Call::integer(std::string_view name) const { return std::get<std::int64_t>(input(name)); }

double Call::number(std::string_view name) const {
  const auto& value = input(name);
  // An integer 3 comes back as 3.0; std::get<double> would throw on it.
  if (std::holds_alternative<std::int64_t>(value)) return static_cast<double>(std::get<std::int64_t>(value));
  return std::get<double>(value);
}

bool Call::boolean(std::string_view name) const { return std::get<bool>(input(name)); }

// An empty list makes at(0) throw std::out_of_range.
const FormPart& Call::file(std::string_view name) const { return *files(name).at(0); }

const std::vector<const FormPart*>& Call::files(std::string_view name) const {
  return std::get<std::vector<const FormPart*>>(input(name));
}

const Json& Call::record(std::string_view name) const { return std::get<Json>(input(name)); }

}  // namespace vt::api
