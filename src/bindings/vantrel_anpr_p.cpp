// vantrel_anpr.vantrel_anpr_p: the model store's download operations and progress bar.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "model_store/model_families.hpp"
#include "model_store/progress_bar.hpp"

namespace py = pybind11;
using vt::model_store::FamilyId;

namespace {

// Text stays as it is; a false value becomes ""; anything else its str() form.
std::string name_text(const py::object& value) {
  // Text is returned before the truth test. Of the rest, None and 0 both end as "", while 14 ends
  // as "14".
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  return vt::py_args::truth(value) ? py::str(value).cast<std::string>() : std::string();
}

// The name goes in as a callback, so name_text runs when the store asks for it and an error from a
// value's str() comes up from inside that call. The callback holds name by reference and must not
// be kept after the call returns. With single set, the first path alone is returned, which needs a
// result of at least one path; otherwise all the paths are.
py::object download(FamilyId id, bool single, const py::object& name) {
  auto paths = vt::model_store::download(id, [&] { return name_text(name); });
  if (single) return py::str(paths.front());
  return py::cast(paths);
}

// The lambda outlives this call, so it copies id and single. The arg text becomes the Python
// keyword and has no default, so a caller must pass a name, even if it is None.
void def_download(py::module_& m, const char* op, const char* arg, FamilyId id, bool single) {
  m.def(op, [id, single](const py::object& name) { return download(id, single, name); }, py::arg(arg));
}

}  // namespace

PYBIND11_MODULE(vantrel_anpr_p, m) {
  vt::register_error_translator();
  vt::register_exit_hook();

  using vt::model_store::ProgressBar;
  // The constructor takes unit and unit_scale so that calls naming them work, but both values are
  // dropped; total and desc alone reach the bar.
  py::class_<ProgressBar>(m, "_ProgressBar")
      .def(py::init([](std::int64_t total, const py::object&, const py::object&, std::string desc) {
             return ProgressBar(total, std::move(desc));
           }),
           py::arg("total") = 0, py::arg("unit") = "B", py::arg("unit_scale") = true, py::arg("desc") = "")
      .def_readwrite("total", &ProgressBar::total)
      .def_readwrite("current", &ProgressBar::current)
      .def_readwrite("desc", &ProgressBar::desc)
      .def("update", &ProgressBar::update, py::arg("n"))
      .def("close", &ProgressBar::close);

  // The last flag sets the return type: detector downloads give one path as text, reader downloads
  // give all their paths. The keyword differs too: file_name on the first two, model_name on the
  // others.
  def_download(m, "download_anpr_detector_model", "file_name", FamilyId::Detector, true);
  def_download(m, "download_anpr_ocr_model", "file_name", FamilyId::Ocr, false);
  def_download(m, "download_anpr_detector_v14_model", "model_name", FamilyId::DetectorV14, true);
  def_download(m, "download_anpr_ocr_v14_model", "model_name", FamilyId::OcrV14, false);
  def_download(m, "download_anpr_ocr_v15_model", "model_name", FamilyId::OcrV15, false);
  def_download(m, "download_anpr_detector_v16_model", "model_name", FamilyId::DetectorV16, true);
  def_download(m, "download_anpr_ocr_v16_model", "model_name", FamilyId::OcrV16, false);

  m.attr("__all__") = py::list(py::make_tuple("download_anpr_detector_model", "download_anpr_detector_v14_model",
                                     "download_anpr_detector_v16_model", "download_anpr_ocr_model",
                                     "download_anpr_ocr_v14_model", "download_anpr_ocr_v16_model"));
}
