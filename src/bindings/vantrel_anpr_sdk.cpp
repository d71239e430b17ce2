// vantrel_anpr.vantrel_anpr_sdk: one-call recognition of an image array, a Pillow image or an
// image file, with the detector, the reader and the vehicle-attribute client handed in.
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"
#include "common/py_errors.hpp"
#include "pipeline/one_call.hpp"
#include "pipeline/recognition.hpp"
#include "pipeline/vehicle_step.hpp"

namespace py = pybind11;
namespace pl = vt::pipeline;

namespace {

// Callers unpack this by position, so the order detector, reader, image, client is part of the
// interface. It is also the parameter order of _run_pipeline.
py::tuple as_tuple(const pl::Roles& roles) {
  return py::make_tuple(roles.detector, roles.reader, roles.image, roles.client);
}

// The image kind is a template parameter, so each kind gives a plain function with four arguments
// whose address can be bound below. The arguments arrive by value and are moved on, which saves
// extra reference counting.
template <pl::ImageKind Kind>
py::tuple resolve(py::object a, py::object b, py::object c, py::object d) {
  return as_tuple(pl::resolve_args(Kind, std::move(a), std::move(b), std::move(c), std::move(d)));
}

}  // namespace

PYBIND11_MODULE(vantrel_anpr_sdk, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  m.doc() = "One-call licence-plate recognition: detector, plate text reader and vehicle attributes.";

  // The three public calls share one shape: the first argument is required and the other three
  // default to None, so a short call still reaches the C++ side with four values.
  m.def("vantrel_anpr_from_cv2", &pl::from_cv2,
        "Recognises the plates of a blue-green-red image array (used unchanged).",
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_img") = py::none(),
        py::arg("img_or_mmc") = py::none(), py::arg("mmc") = py::none());
  m.def("vantrel_anpr_from_pil", &pl::from_pil, "Recognises the plates of a Pillow image.",
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_img") = py::none(),
        py::arg("img_or_mmc") = py::none(), py::arg("mmc") = py::none());
  // The keywords differ from the two calls above: the second and third say path where those say
  // img, so code that passes keywords can't swap one call for another.
  m.def("vantrel_anpr_from_image_file", &pl::from_image_file,
        "Recognises the plates of an image file (no orientation tag is applied).",
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_path") = py::none(),
        py::arg("path_or_mmc") = py::none(), py::arg("mmc") = py::none());

  // These checks borrow the object through a handle and return the result of the C++ test; they
  // take no ownership.
  m.def("_is_det_model", [](py::handle obj) { return pl::is_det_model(obj); }, py::arg("obj"));
  m.def("_is_ocr_model", [](py::handle obj) { return pl::is_ocr_model(obj); }, py::arg("obj"));
  // Here all four arguments are required, unlike in the public calls, so an unused one must be
  // passed as None. The result can be unpacked straight into _run_pipeline.
  m.def("_resolve_args_cv2", &resolve<pl::ImageKind::Array>, py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
  m.def("_resolve_args_pil", &resolve<pl::ImageKind::PilImage>, py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
  m.def("_resolve_args_file", &resolve<pl::ImageKind::PathText>, py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"));
  // The roles are fixed here: detector, reader, image, client, with no default for any of them.
  m.def("_run_pipeline", &pl::run_pipeline, py::arg("anpr_d"), py::arg("anpr_r"), py::arg("img"), py::arg("mmc"));
  m.def("_get_box", &pl::get_box, py::arg("det"));
  m.def("_is_v14_ocr", [](py::handle reader) { return pl::is_v14_ocr(reader); }, py::arg("anpr_r"));
  m.def("_enrich_mmc", &pl::enrich_mmc, py::arg("mmc_client"), py::arg("img"), py::arg("results"), py::arg("output"));
}
