// vantrel_anpr.vantrel_anpr_mmc: the cloud vehicle-attribute client.
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/errors.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_errors.hpp"
#include "common/py_json.hpp"
#include "vehicle/cloud_client.hpp"
#include "vehicle/cloud_image.hpp"
#include "vehicle/py_cloud_account.hpp"
#include "vehicle/py_image_input.hpp"

namespace py = pybind11;
using vt::vehicle::CloudClient;

namespace {

// Refuses 2.5 instead of cutting it to 2. Python's bool is a kind of int, so True passes and
// counts as 1. An integer too large for long fails in the cast.
long whole_seconds(const py::object& value) {
  if (!py::isinstance<py::int_>(value)) vt::raise(vt::ErrorKind::Type, "timeout must be an int");
  return value.cast<long>();
}

// Builds the C++ client behind the Python constructor. The account is converted first, so an error
// there comes before the settings are looked at.
std::unique_ptr<CloudClient> make_client(const py::object& user, const py::object& sig, const py::object& secret) {
  auto account = vt::vehicle::cloud_account_from_python(user, sig, secret);
  // The module is already loaded by the time a client is made, so this finds it again by name.
  // Reading the address and header name from its attributes means that a change made to them from
  // Python applies to clients built afterwards.
  py::module_ mod = py::module_::import("vantrel_anpr.vantrel_anpr_mmc");
  vt::vehicle::CloudSettings settings{py::str(mod.attr("_MMC_URL")).cast<std::string>(),
                                      py::str(mod.attr("_MMC_SECRET_HEADER")).cast<std::string>()};
  return std::make_unique<CloudClient>(account.user, account.signature, account.secret, settings);
}

}  // namespace

// Publishes the limits and settings as module attributes, then binds the client class. The
// environment is read once, at load; make_client later reads the attributes, so changing the
// environment after the import has no effect on them.
PYBIND11_MODULE(vantrel_anpr_mmc, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  auto settings = vt::vehicle::cloud_settings_from_env();
  m.attr("_MAX_SIDE") = vt::vehicle::kMaxSide;
  m.attr("_JPEG_QUALITY") = vt::vehicle::kJpegQuality;
  m.attr("_MIN_JPEG_QUALITY") = vt::vehicle::kMinJpegQuality;
  m.attr("_MAX_JPEG_BYTES") = vt::vehicle::kMaxJpegBytes;
  m.attr("_MAX_PASSTHROUGH_BYTES") = vt::vehicle::kMaxPassthroughBytes;
  m.attr("_MMC_URL") = settings.url;
  m.attr("_MMC_SECRET_HEADER") = settings.secret_header;

  py::class_<CloudClient>(m, "vt_anpr_mmc")
      .def(py::init(&make_client), py::arg("user_name"), py::arg("signature"), py::arg("mmc_secret") = "")
      .def_property_readonly("_user", &CloudClient::user)
      .def_property_readonly("_sig", &CloudClient::signature)
      .def_property_readonly("_mmc_secret", &CloudClient::secret)
      .def_property_readonly("_url", &CloudClient::url)
      .def_property_readonly("_hdr", &CloudClient::header_name)
      .def(
          "enrich",
          [](const CloudClient& c, py::object image, py::object anpr_results, py::object timeout) {
            // A tuple or other sequence is refused, while None is allowed and counted below as no
            // results.
            if (!anpr_results.is_none() && !py::isinstance<py::list>(anpr_results))
              vt::raise(vt::ErrorKind::Type, "anpr_results must be a list or None");
            // A wrong timeout is reported before the client is called, so no image is encoded for
            // it.
            long seconds = whole_seconds(timeout);
            // None and an empty list both give 0. The count is known without converting the
            // results to JSON.
            size_t count = anpr_results.is_none() ? 0 : py::len(anpr_results);
            // The picture and the results go in as callables, so the client decides when each is
            // converted. Both refer to Python objects of this call: they must run with the GIL
            // held and must not be kept after enrich returns.
            auto reply = c.enrich(
                count, [&] { return vt::vehicle::upload_jpeg_from_python(image); },
                [&] { return vt::json::from_python(anpr_results); }, seconds);
            return vt::json::to_python(reply);
          },
          py::arg("image"), py::arg("anpr_results"), py::arg("timeout") = 10)
      .def(
          "status",
          [](const CloudClient& c, py::object timeout) { return vt::json::to_python(c.status(whole_seconds(timeout))); },
          py::arg("timeout") = 10)
      .def("_to_jpeg_bytes",
           [](const CloudClient&, py::object image) { return py::bytes(vt::vehicle::upload_jpeg_from_python(image)); },
           py::arg("image"))
      .def(
          "_jpeg_encode",
          [](const CloudClient&, py::object image, int quality) {
            // This takes a fixed quality from the caller, unlike _to_jpeg_bytes, which passes the
            // image alone.
            return py::bytes(vt::vehicle::jpeg_from_picture(image, quality));
          },
          py::arg("image"), py::arg("quality"))
      .def(
          "_post_mmc_anpr",
          [](const CloudClient& c, py::object img_bytes, py::object anpr_results, py::object timeout) {
            // The checks are stricter than in enrich: a bytearray is refused, and None is not
            // accepted in place of the list.
            if (!py::isinstance<py::bytes>(img_bytes)) vt::raise(vt::ErrorKind::Type, "img_bytes must be bytes");
            if (!py::isinstance<py::list>(anpr_results)) vt::raise(vt::ErrorKind::Type, "anpr_results must be a list");
            long seconds = whole_seconds(timeout);
            // The cast copies by length, so zero bytes inside the JPEG are kept.
            std::string jpeg = img_bytes.cast<std::string>();
            return vt::json::to_python(c.post_mmc_anpr(jpeg, vt::json::from_python(anpr_results), seconds));
          },
          py::arg("img_bytes"), py::arg("anpr_results"), py::arg("timeout"));

  m.def(
      "_create_mmc_trusted",
      [](py::object user_name, py::object signature, py::object mmc_secret) {
        // The converted account is dropped; the call is made for the errors it raises. The
        // constructor converts the same values again.
        vt::vehicle::cloud_account_from_python(user_name, signature, mmc_secret);
        // The class is looked up on the module at each call, so a class put in its place from
        // Python is the one used.
        return py::module_::import("vantrel_anpr.vantrel_anpr_mmc").attr("vt_anpr_mmc")(user_name, signature, mmc_secret);
      },
      py::arg("user_name"), py::arg("signature"), py::arg("mmc_secret") = "");
}
