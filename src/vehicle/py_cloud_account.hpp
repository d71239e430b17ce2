#pragma once
// The cloud client's account arguments as Python hands them in (pybind11 glue for the
// vehicle-attribute bindings).
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::vehicle {

struct CloudAccount {
  std::optional<std::string> user;
  std::optional<std::string> signature;
  std::optional<std::string> secret;
};

// user_name, signature and mmc_secret: each a str or None; any other type is a TypeError that
// names the argument. Both the class and its trusted factory check them first.
CloudAccount cloud_account_from_python(pybind11::handle user_name, pybind11::handle signature,
                                       pybind11::handle mmc_secret);

}  // namespace vt::vehicle
