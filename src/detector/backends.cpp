/*
 * Finds out which inference back ends the machine offers and reduces a requested word to one of
 * them. Resolving starts with a new probe each time and keeps no state here, so the TensorRT
 * answer has to be passed in. A word that cannot be met falls back to "cpu" and raises no error.
 */
#include "detector/backends.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace py = pybind11;

namespace vt::detector {
namespace {

bool listed(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

std::vector<std::string> detect_available_backends(bool has_tensorrt) {
  // Put in before the import, so a missing ONNX Runtime still leaves one usable entry.
  std::vector<std::string> found{"cpu"};
  try {
    py::list providers = py::module_::import("onnxruntime").attr("get_available_providers")();
    auto has = [&](const char* name) { return providers.contains(py::str(name)); };
    if (has("DmlExecutionProvider")) found.emplace_back("dml");
    if (has("CUDAExecutionProvider")) found.emplace_back("cuda");
    if (has_tensorrt) {
      found.emplace_back("trt");
    } else if (has("TensorrtExecutionProvider")) {
      found.emplace_back("trt_onnx");
    }
  } catch (...) {
    rethrow_if_interrupt();
  }
  return found;
}

std::string get_best_backend(const py::handle& requested, bool has_tensorrt) {
  const auto available = detect_available_backends(has_tensorrt);
  if (!py::isinstance<py::str>(requested)) return "cpu";
  const auto word = requested.cast<std::string>();
  if (word == "auto") {
    // "auto" prefers CUDA to DirectML and never picks a TensorRT word; those must be requested by
    // name.
    if (listed(available, "cuda")) return "cuda";
    if (listed(available, "dml")) return "dml";
    return "cpu";
  }
  if (listed(available, word)) return word;
  // With cpu, cuda and trt_onnx listed, "trt" gives "trt_onnx"; with only cpu and cuda listed it
  // gives "cpu", not "cuda".
  if (word == "trt" && listed(available, "trt_onnx")) return "trt_onnx";
  return "cpu";
}

bool load_runtime_support() {
  py::module_ ort = py::module_::import("onnxruntime");
  try {
    ort.attr("set_default_logger_severity")(3);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  try {
    py::module_::import("tensorrt");
    py::module_::import("pycuda.driver");
    py::module_::import("pycuda.autoinit");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    return false;
  }
}

}  // namespace vt::detector
