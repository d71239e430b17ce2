/*
 * Turns three Python arguments into optional strings, checked left to right, so the first bad one
 * is the one reported.
 */
#include "vehicle/py_cloud_account.hpp"

#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::vehicle {

CloudAccount cloud_account_from_python(py::handle user_name, py::handle signature, py::handle mmc_secret) {
  using py_args::optional_str;
  return {optional_str(user_name, "user_name"), optional_str(signature, "signature"),
          optional_str(mmc_secret, "mmc_secret")};
}

}  // namespace vt::vehicle
