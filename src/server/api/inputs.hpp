#pragma once
// Conversion and validation of a route's declared inputs, with the error records Python web
// frameworks answer (status 422, a `detail` list of `type`, `loc`, `msg`, `input`).
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/call.hpp"

namespace vt::api {

// Text conversions with the lax rules of the validation library behind Python web frameworks.
// Integers: surrounding white space, a sign, digits with single underscores between them, and a
// fraction of zeros only ("1.00"); 64-bit range.
std::optional<std::int64_t> parse_integer_input(std::string_view text);
// Reals: as Python's float() reads them (underscores, exponents, "inf", "nan").
std::optional<double> parse_number_input(std::string_view text);
// Booleans: 1/0, true/false, t/f, yes/no, y/n, on/off, in any letter case, nothing around them.
std::optional<bool> parse_boolean_input(std::string_view text);

// A request that cannot be read at all (a broken form body): the client gets 400 with this text.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Records = std::map<std::string, Record>;

// Converts the route's inputs from the request into `call` (`path_values` in the order of the
// route's path parameters; JSON bodies checked against `records`). Returns the list of
// validation errors, empty when all is well. Throws BadRequest for a JSON body that cannot be
// read, including one whose texts hold a lone surrogate.
Json convert_inputs(Call& call, const std::vector<std::string>& path_values, const Records& records);

// The 422 reply for a list of validation errors.
Reply validation_reply(Json errors);

}  // namespace vt::api
