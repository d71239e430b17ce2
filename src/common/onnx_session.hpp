#pragma once
// Creating and running ONNX Runtime sessions (the Python wheel) from C++.
#include <pybind11/pybind11.h>

namespace vt::onnx {

// onnxruntime.InferenceSession(model, options, providers=providers), where `options` is the
// caller's SessionOptions (None: new ones) plus settings that change only how fast the session
// runs, never what it computes: one intra-op thread per core this process may use, each pinned to
// one of those cores (ONNX Runtime's default pins one to every core of the machine, ignoring the
// process's affinity mask), spinning between the steps of a run but stopped at its end, so sessions
// that run one after another (a detector, then a reader) and the resampler between them do not
// fight over the cores, while a run itself keeps the low latency of spinning workers.
pybind11::object make_session(const pybind11::object& model, const pybind11::object& providers,
                              pybind11::object options = pybind11::none());

// Feeds `tensor` to the session's first input and returns its first output
// (session.run([first output name], {first input name: tensor})[0]). The GIL must be held;
// ONNX Runtime releases it while the model runs.
pybind11::object run_first_output(const pybind11::object& session, const pybind11::object& tensor);

}  // namespace vt::onnx
