#pragma once
// Creating and running ONNX Runtime sessions (the Python wheel) from C++.
//
// A session belongs to the process that made it. In a child made by fork() none of its thread
// pool's threads exist, and letting it go there joins those threads (a hang, or a crash once the
// child has reused their stacks). So every session the package makes is tracked together with
// how it was made, and at a fork the child takes one reference to each of them that it never
// gives back: what the child inherits stays as the parent's memory, whoever drops it (a model
// replaced, the interpreter's exit).
// The child still runs what it inherited, and gets the parent's results: the first time it runs
// an inherited session, it builds one of its own from the same model, options and providers, and
// runs that one from then on, on threads of its own (an inherited pool hands its work to threads
// that are gone, behind locks they may have held at the fork). A model read from a file that has
// changed since, or a session that cannot be built again, leaves the inherited session to run as
// it is.
#include <pybind11/pybind11.h>

namespace vt::onnx {

// Graph optimisations of a session made by make_session.
enum class Optimization { Default, Off };

// onnxruntime.InferenceSession(model, options, providers=providers) where `model` is the model's
// bytes or path, and `options` are new SessionOptions (Off: with every graph optimisation off)
// plus settings that change only how fast the session runs, never what it computes: one intra-op
// thread per core this process may use, each pinned to one of those cores (ONNX Runtime's default
// pins one to every core of the machine, ignoring the process's affinity mask), and worker threads
// that sleep instead of spinning when they run out of work. Spinning wins a little for one
// recognition at a time but loses badly when several run at once (server workers, another
// process) or after a run, when it fights the next session and the resampler for the cores. The
// session is tracked. GIL held.
pybind11::object make_session(const pybind11::object& model, const pybind11::object& providers,
                              Optimization optimization = Optimization::Default);

// onnxruntime.InferenceSession(model, providers=providers), with ONNX Runtime's own options,
// tracked. GIL held.
pybind11::object make_plain_session(const pybind11::object& model, const pybind11::object& providers);

// session.run(output_names, feed), as a model run that the interpreter's exit waits for and that
// never unwinds the caller when the interpreter ends (see interpreter_exit.hpp); in a child made
// by fork(), an inherited session runs as described above. GIL held.
pybind11::object run(const pybind11::object& session, const pybind11::object& output_names,
                     const pybind11::dict& feed);

// Feeds `tensor` to the session's first input and returns its first output
// (session.run([first output name], {first input name: tensor})[0]). The GIL must be held;
// ONNX Runtime releases it while the model runs.
pybind11::object run_first_output(const pybind11::object& session, const pybind11::object& tensor);

}  // namespace vt::onnx
