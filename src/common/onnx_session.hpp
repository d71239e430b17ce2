#pragma once
// Running an ONNX Runtime session (the Python wheel) from C++.
#include <pybind11/pybind11.h>

namespace vt::onnx {

// Feeds `tensor` to the session's first input and returns its first output
// (session.run([first output name], {first input name: tensor})[0]). The GIL must be held;
// ONNX Runtime releases it while the model runs.
pybind11::object run_first_output(const pybind11::object& session, const pybind11::object& tensor);

}  // namespace vt::onnx
