/*
 * Sorts the positional arguments into detector, reader, image and client, turns a Pillow image or
 * a path into an array, and hands all four to run_pipeline. Each entry point resolves the roles
 * before it converts the image, so a wrong first argument fails before any decoding starts.
 */
#include "pipeline/one_call.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/image_codec.hpp"
#include "common/py_args.hpp"
#include "common/py_image.hpp"
#include "pipeline/recognition.hpp"

namespace py = pybind11;

namespace vt::pipeline {
namespace {

// The callable test keeps out an object that merely stores data under that name.
bool offers(py::handle obj, const char* operation) {
  if (obj.is_none() || !py::hasattr(obj, operation)) return false;
  return PyCallable_Check(obj.attr(operation).ptr()) == 1;
}

bool is_image(ImageKind kind, py::handle value) {
  switch (kind) {
    case ImageKind::Array: return py::isinstance<py::array>(value);
    case ImageKind::PilImage: return py::isinstance(value, py::module_::import("PIL.Image").attr("Image"));
    // Only a str passes. A pathlib.Path straight after a detector is therefore taken as the
    // reader; it reaches image_from_file in the layout (detector, None, path).
    case ImageKind::PathText: return py::isinstance<py::str>(value);
  }
  return false;
}

}  // namespace

bool is_det_model(py::handle obj) { return offers(obj, "detector"); }

bool is_ocr_model(py::handle obj) { return offers(obj, "predict"); }

Roles resolve_args(ImageKind kind, py::object a, py::object b, py::object c, py::object d) {
  // Tested before the reader, so an object that offers both operations acts as the detector.
  if (is_det_model(a)) {
    // The image test reads b before b is moved from. In this layout d is dropped.
    if (is_image(kind, b)) return {std::move(a), py::none(), std::move(b), std::move(c)};
    return {std::move(a), std::move(b), std::move(c), std::move(d)};
  }
  if (is_ocr_model(a)) return {py::none(), std::move(a), std::move(b), std::move(c)};
  raise(ErrorKind::Type, "First arg must be a detector or OCR model");
}

py::array image_from_pil(py::handle pil_image) { return pyimg::pil_to_bgr(pil_image); }

py::array image_from_file(py::handle path) {
  try {
    if (path.is_none()) raise(ErrorKind::Type, "No image path");
    const std::string native = py_args::fspath(path);
    // The lambda works on the copied C++ string alone, because no Python object may be touched
    // while the GIL is released.
    cv::Mat decoded = without_gil([&] { return image::decode_file(native); });
    return pyimg::to_array(std::move(decoded));
  } catch (...) {
    rethrow_if_interrupt();
    raise_from_current(ErrorKind::Value, "Failed to load image");
  }
}

py::dict from_cv2(py::object a, py::object b, py::object c, py::object d) {
  Roles roles = resolve_args(ImageKind::Array, std::move(a), std::move(b), std::move(c), std::move(d));
  return run_pipeline(roles.detector, roles.reader, roles.image, roles.client);
}

py::dict from_pil(py::object a, py::object b, py::object c, py::object d) {
  Roles roles = resolve_args(ImageKind::PilImage, std::move(a), std::move(b), std::move(c), std::move(d));
  py::array image = image_from_pil(roles.image);
  return run_pipeline(roles.detector, roles.reader, image, roles.client);
}

py::dict from_image_file(py::object a, py::object b, py::object c, py::object d) {
  Roles roles = resolve_args(ImageKind::PathText, std::move(a), std::move(b), std::move(c), std::move(d));
  py::array image = image_from_file(roles.image);
  return run_pipeline(roles.detector, roles.reader, image, roles.client);
}

}  // namespace vt::pipeline
