#pragma once
// Creating and running ONNX Runtime sessions (the Python wheel) from C++.
//
// A session belongs to the process that made it. In a child made by fork() none of its thread
// pool's threads exist, and letting it go there joins those threads (a hang, or a crash once the
// child has reused their stacks). So every session the package makes is tracked, and at a fork the
// child takes one reference to each of them that it never gives back: what the child inherits
// stays as the parent's memory, whoever drops it (a model replaced, the interpreter's exit).
// Running such a session would hand work to the missing threads, behind locks they may have held
// at the fork: run() refuses it with a RuntimeError (kMadeBeforeFork) instead.
#include <pybind11/pybind11.h>

namespace vt::onnx {

// The text of the RuntimeError that run() raises for a session made before a fork().
inline constexpr const char* kMadeBeforeFork =
    "Model was loaded before os.fork(): its ONNX Runtime session cannot run in the child process; "
    "load the model again in this process";

// Tracks `session`, one that the package made in this process, as described above (a session
// that takes no weak reference, such as a test double, is not tracked). Returns it. GIL held.
pybind11::object track(pybind11::object session);

// onnxruntime.InferenceSession(model, options, providers=providers), where `options` is the
// caller's SessionOptions (None: new ones) plus settings that change only how fast the session
// runs, never what it computes: one intra-op thread per core this process may use, each pinned to
// one of those cores (ONNX Runtime's default pins one to every core of the machine, ignoring the
// process's affinity mask), and worker threads that sleep instead of spinning when they run out of
// work. Spinning wins a little for one recognition at a time but loses badly when several run at
// once (server workers, another process) or after a run, when it fights the next session and the
// resampler for the cores. The session is tracked.
pybind11::object make_session(const pybind11::object& model, const pybind11::object& providers,
                              pybind11::object options = pybind11::none());

// onnxruntime.InferenceSession(model, providers=providers), with ONNX Runtime's own options,
// tracked. GIL held.
pybind11::object make_plain_session(const pybind11::object& model, const pybind11::object& providers);

// RuntimeError kMadeBeforeFork when `session` is one that this process inherited from its parent:
// for callers whose own failures hide the cause (run() checks it too). GIL held.
void refuse_if_inherited(const pybind11::object& session);

// session.run(output_names, feed), as a model run that the interpreter's exit waits for and that
// never unwinds the caller when the interpreter ends (see interpreter_exit.hpp); RuntimeError
// kMadeBeforeFork for a session that this process inherited from its parent. GIL held.
pybind11::object run(const pybind11::object& session, const pybind11::object& output_names,
                     const pybind11::dict& feed);

// Feeds `tensor` to the session's first input and returns its first output
// (session.run([first output name], {first input name: tensor})[0]). The GIL must be held;
// ONNX Runtime releases it while the model runs.
pybind11::object run_first_output(const pybind11::object& session, const pybind11::object& tensor);

}  // namespace vt::onnx
