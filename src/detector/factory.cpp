/*
 * Builds a detector object from a model name and sets a detector module's attributes when it
 * loads. The generation record supplies what differs between model families: the name check and
 * parser, the module, the class prefix and the console tag. The name is checked before the module
 * is imported and the back end probed, so a bad name fails early.
 */
#include "detector/factory.hpp"


#include "common/ascii_text.hpp"
#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "detector/backends.hpp"
#include "detector/single_pass.hpp"

namespace py = pybind11;

namespace vt::detector {

void console_line(const Generation& gen, const std::string& message) {
  console::print_tagged(console::kGreen, gen.tag, message);
}

py::object make_detector(const Generation& gen, const py::object& model_name,
                         const py::object& backend, const py::object& conf_thres,
                         const py::object& iou_thres) {
  const int verbosity = env::verbosity();
  // None gives the AttributeError that Python raises for a string method called on None; other
  // non-strings give a TypeError.
  if (model_name.is_none()) throw py::attribute_error("'NoneType' object has no attribute 'startswith'");
  if (!py::isinstance<py::str>(model_name)) {
    raise(ErrorKind::Type, "model_name must be str, not " +
                               py::type::of(model_name).attr("__name__").cast<std::string>());
  }
  const auto name = model_name.cast<std::string>();
  if (!gen.accepts(name)) raise(ErrorKind::Value, "Invalid model: " + name);
  const auto parts = gen.parse_model_name(name);
  if (!parts) raise(ErrorKind::Value, "Invalid model: " + name);
  py::module_ module = py::module_::import(gen.module.c_str());
  const std::string resolved = get_best_backend(backend, module_has_tensorrt(gen));
  // Precision is the last part of the name, with or without a size part before it.
  const std::string precision = parts->back();
  if (verbosity >= 1) {
    auto print = [&](const std::string& text) { console_line(gen, text); };
    print(gen.banner);
    print("Model: " + name);
    print("Backend: " + ascii_upper(resolved));
    print("Precision: " + precision);
    print("Confidence threshold: " + py::str(conf_thres).cast<std::string>());
    print("IoU threshold: " + py::str(iou_thres).cast<std::string>());
  }
  // "trt_onnx" has no suffix of its own: it builds the `_cpu` class, which still receives
  // "trt_onnx" as its back-end argument.
  std::string suffix = "_cpu";
  if (resolved == "trt") suffix = "_trt";
  if (resolved == "cuda") suffix = "_cuda";
  if (resolved == "dml") suffix = "_dml";
  py::object cls = module.attr((gen.class_prefix + suffix).c_str());
  // Generations with a size take six constructor arguments, the others five, so the parts must
  // match this flag.
  if (gen.has_size) {
    return cls((*parts)[0], (*parts)[1], resolved, precision, conf_thres, iou_thres);
  }
  return cls((*parts)[0], resolved, precision, conf_thres, iou_thres);
}

void init_detector_module(py::module_& m, const Generation& gen) {
  m.attr("HAS_TENSORRT") = load_runtime_support();
  py::module_ store = py::module_::import("vantrel_anpr.vantrel_anpr_p");
  m.attr(gen.store_operation.c_str()) = store.attr(gen.store_operation.c_str());
  m.attr("nms") = py::module_::import("vantrel_anpr.utils").attr("nms");
  py::list exports;
  exports.append(gen.class_prefix);
  // A star import brings in only the class prefix name; the attributes set above need explicit
  // access.
  m.attr("__all__") = exports;
}

}  // namespace vt::detector
