#pragma once
// Argument conversion shared by the reader modules' bindings.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace vt::reader {

// Text or none; any other value is a TypeError that names the argument.
inline std::optional<std::string> optional_text(const pybind11::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!pybind11::isinstance<pybind11::str>(value)) {
    throw pybind11::type_error("Argument '" + std::string(name) + "' has incorrect type (expected str, got " +
                               pybind11::str(pybind11::type::of(value).attr("__name__")).cast<std::string>() + ")");
  }
  return value.cast<std::string>();
}

}  // namespace vt::reader
