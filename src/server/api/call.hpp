#pragma once
// What a route handler receives: the request and its declared inputs, converted and validated
// before the handler runs.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/api/http_message.hpp"
#include "server/api/route_spec.hpp"

namespace vt::api {

class Application;

// One converted input: absent (null), text, integer, real, boolean, uploaded files or a record.
using InputValue =
    std::variant<std::monostate, std::string, std::int64_t, double, bool, std::vector<const FormPart*>, Json>;

class Call {
 public:
  Call(Request& request, const Route& route, Application& app);

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  const Route& route() const { return route_; }
  Application& app() const { return app_; }

  // Declared inputs by name. text() is null when the input is absent and defaults to null.
  const std::string* text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  double number(std::string_view name) const;  // a whole-number default counts too
  bool boolean(std::string_view name) const;
  const FormPart& file(std::string_view name) const;
  const std::vector<const FormPart*>& files(std::string_view name) const;
  // The validated JSON body record.
  const Json& record(std::string_view name) const;

  void set_input(size_t index, InputValue value) { inputs_.at(index) = std::move(value); }

 private:
  const InputValue& input(std::string_view name) const;

  Request& request_;
  const Route& route_;
  Application& app_;
  std::vector<InputValue> inputs_;
};

}  // namespace vt::api
