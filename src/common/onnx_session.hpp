#pragma once
// Creating and running ONNX Runtime sessions (the Python wheel) from C++.
#include <pybind11/pybind11.h>

namespace vt::onnx {

// onnxruntime.InferenceSession(model, options, providers=providers), where `options` is the
// caller's SessionOptions (None: new ones) plus settings that change only how fast the session
// runs, never what it computes: one intra-op thread per core this process may use, each pinned to
// one of those cores (ONNX Runtime's default pins one to every core of the machine, ignoring the
// process's affinity mask), and worker threads that sleep instead of spinning when they run out of
// work. Spinning wins a little for one recognition at a time but loses badly when several run at
// once (server workers, another process) or after a run, when it fights the next session and the
// resampler for the cores.
pybind11::object make_session(const pybind11::object& model, const pybind11::object& providers,
                              pybind11::object options = pybind11::none());

// session.run(output_names, feed), as a model run that the interpreter's exit waits for and that
// never unwinds the caller when the interpreter ends (see interpreter_exit.hpp). GIL held.
pybind11::object run(const pybind11::object& session, const pybind11::object& output_names,
                     const pybind11::dict& feed);

// Feeds `tensor` to the session's first input and returns its first output
// (session.run([first output name], {first input name: tensor})[0]). The GIL must be held;
// ONNX Runtime releases it while the model runs.
pybind11::object run_first_output(const pybind11::object& session, const pybind11::object& tensor);

}  // namespace vt::onnx
