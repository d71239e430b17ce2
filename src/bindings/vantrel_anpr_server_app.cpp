// vantrel_anpr.vantrel_anpr_server_app: the recognition server (core and HTTP application).
#include <pybind11/pybind11.h>

#include "bindings/server_app_parts.hpp"

namespace py = pybind11;

PYBIND11_MODULE(vantrel_anpr_server_app, m) {
  m.doc() = "Licence-plate recognition server.";
  bind_server_core(m);
  bind_server_api(m);
  bind_recognition_api(m);
  bind_server_records(m);
}
