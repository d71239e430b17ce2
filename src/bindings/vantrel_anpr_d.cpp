// Module vantrel_anpr.vantrel_anpr_d: the first-generation plate detector.
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"
#include "common/py_errors.hpp"
#include "detector/first_gen.hpp"

namespace py = pybind11;
using vt::detector::FirstGenDetector;
using vt::detector::FirstGenEngine;

// Loads the Python dependencies, then binds the engine vt_anpr_d and the detector
// vt_anpr_detector, with the same default thresholds of 0.7 and 0.5.
PYBIND11_MODULE(vantrel_anpr_d, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // The results of these three imports are dropped. They make a missing package fail here, at
  // load, instead of at a later call.
  py::module_::import("numpy");
  py::module_::import("PIL.Image");
  py::module_::import("onnxruntime");
  m.attr("nms") = py::module_::import("vantrel_anpr.utils").attr("nms");
  m.attr("download_anpr_detector_model") =
      py::module_::import("vantrel_anpr.vantrel_anpr_p").attr("download_anpr_detector_model");

  py::class_<FirstGenEngine> engine(m, "vt_anpr_d");
  engine
      .def(py::init<py::object, float, float, py::object>(), py::arg("model_path_byte"),
           py::arg("conf_thres") = 0.7, py::arg("iou_thres") = 0.5, py::arg("version") = "vxx")
      .def("detect_objects", &FirstGenEngine::detect_objects, py::arg("image"))
      .def_readwrite("conf_threshold", &FirstGenEngine::conf_threshold)
      .def_readwrite("iou_threshold", &FirstGenEngine::iou_threshold);
  // The thresholds cannot be deleted; other attributes keep the default behaviour.
  py::object base_delattr = py::module_::import("builtins").attr("object").attr("__delattr__");
  // This replaces the deletion hook for the whole class, so other names must be passed on to
  // object's own version.
  engine.def("__delattr__", [base_delattr](py::object self, py::str name) {
    const auto text = name.cast<std::string>();
    if (text == "conf_threshold" || text == "iou_threshold") {
      // The error is set in Python first, because error_already_set picks up the pending error
      // when it is constructed.
      PyErr_SetString(PyExc_NotImplementedError, "__del__");
      throw py::error_already_set();
    }
    base_delattr(self, name);
  });

  py::class_<FirstGenDetector>(m, "vt_anpr_detector")
      .def(py::init<py::object, float, float>(), py::arg("detector_model_version"),
           py::arg("conf_thres") = 0.7, py::arg("iou_thres") = 0.5)
      .def("detector", &FirstGenDetector::detector, py::arg("img"));

  // A star import brings in the detector alone; the engine class stays reachable by its name.
  py::list exports;
  exports.append("vt_anpr_detector");
  m.attr("__all__") = exports;
}
