#include "common/onnx_session.hpp"

#include <Python.h>
#include <pthread.h>

#include "common/errors.hpp"
#include "common/interpreter_exit.hpp"
#include "common/process_wide.hpp"
#include "common/py_call.hpp"
#include "common/work_pool.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace py = pybind11;

namespace vt::onnx {
namespace {

// The name under which the modules find the one registry (pybind11's data shared by modules): a
// session that one module made may be let go, or run, through another.
constexpr const char* kRegistryName = "vantrel_anpr.onnx_sessions";

struct Sessions {
  std::mutex mutex;  // held across fork(), so that the child finds both tables whole
  std::unordered_map<PyObject*, PyObject*> made_here;  // weak reference (owned) -> its session
  std::unordered_set<PyObject*> inherited;  // made before a fork(): one reference each, never given back
  PyObject* forget = nullptr;               // the weak references' callback
};

// The registry, when this module made it (its fork handlers are this module's).
Sessions* g_made_here = nullptr;

Sessions& sessions();

// A tracked session is being let go (in the process that made it): forget it.
PyObject* forget(PyObject*, PyObject* weak) {
  Sessions& all = sessions();
  bool known = false;
  {
    std::lock_guard lock(all.mutex);
    known = all.made_here.erase(weak) != 0;
  }
  if (known) Py_DECREF(weak);
  Py_RETURN_NONE;
}

PyMethodDef g_forget = {"vantrel_anpr_session_gone", &forget, METH_O,
                        "Forgets an ONNX Runtime session that was let go."};

void lock_for_fork() { g_made_here->mutex.lock(); }

void unlock_in_parent() { g_made_here->mutex.unlock(); }

// Runs in the child inside fork() itself, before Python tidies up after the fork (clearing the
// gone threads' states, which can hold sessions, and running its at-fork hooks), so that nothing
// can let an inherited session go first. Taking a reference only writes its count: the child has
// one thread, and nothing of Python runs here.
void keep_in_child() {
  Sessions& all = *g_made_here;
  for (const auto& [weak, session] : all.made_here)
    if (all.inherited.insert(session).second) Py_INCREF(session);
  // Their weak references are abandoned with them: the sessions never go now, so no callback runs.
  all.made_here.clear();
  all.mutex.unlock();
}

Sessions* find_or_make_registry() {
  // The GIL serialises every module's first lookup, so exactly one registry is made.
  if (void* shared = py::get_shared_data(kRegistryName)) return static_cast<Sessions*>(shared);
  auto* made = new Sessions;  // never destroyed: a child keeps what it inherited to its end
  made->forget = PyCFunction_New(&g_forget, nullptr);
  if (!made->forget) throw py::error_already_set();
  g_made_here = made;
  py::set_shared_data(kRegistryName, made);
  pthread_atfork(&lock_for_fork, &unlock_in_parent, &keep_in_child);
  return made;
}

Sessions& sessions() { return process_wide<Sessions, find_or_make_registry>(); }

}  // namespace

py::object track(py::object session) {
  Sessions& all = sessions();
  PyObject* weak = PyWeakref_NewRef(session.ptr(), all.forget);
  if (!weak) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return session;
  }
  std::lock_guard lock(all.mutex);
  all.made_here.emplace(weak, session.ptr());
  return session;
}

void refuse_if_inherited(const py::object& session) {
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  if (all.inherited.count(session.ptr()) != 0) raise(ErrorKind::Runtime, kMadeBeforeFork);
}

py::object make_session(const py::object& model, const py::object& providers, py::object options) {
  py::module_ ort = py::module_::import("onnxruntime");
  if (options.is_none()) options = ort.attr("SessionOptions")();
  const std::vector<int> cores = usable_core_ids();
  options.attr("intra_op_num_threads") = cores.empty() ? usable_cores() : static_cast<int>(cores.size());
  py::object set_entry = options.attr("add_session_config_entry");
  set_entry("session.intra_op.allow_spinning", "0");
  if (cores.size() > 1) {
    std::string affinities;
    for (std::size_t i = 1; i < cores.size(); ++i) {
      if (i > 1) affinities += ';';
      affinities += std::to_string(cores[i] + 1);
    }
    set_entry("session.intra_op_thread_affinities", affinities);
  }
  return track(ort.attr("InferenceSession")(model, options, py::arg("providers") = providers));
}

py::object make_plain_session(const py::object& model, const py::object& providers) {
  py::module_ ort = py::module_::import("onnxruntime");
  return track(ort.attr("InferenceSession")(model, py::arg("providers") = providers));
}

py::object run(const py::object& session, const py::object& output_names, const py::dict& feed) {
  refuse_if_inherited(session);
  const ModelRun in_progress;
  return call_python(session.attr("run"), output_names, feed);
}

py::object run_first_output(const py::object& session, const py::object& tensor) {
  py::object input_name = python_attr(call_python(session.attr("get_inputs"))[py::int_(0)], "name");
  py::object output_name = python_attr(call_python(session.attr("get_outputs"))[py::int_(0)], "name");
  py::dict feed;
  feed[input_name] = tensor;
  py::list names;
  names.append(output_name);
  py::object outputs = run(session, names, feed);
  return outputs[py::int_(0)];
}

}  // namespace vt::onnx
