#include "common/onnx_session.hpp"

#include <Python.h>
#include <pthread.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/interpreter_exit.hpp"
#include "common/process_wide.hpp"
#include "common/py_args.hpp"
#include "common/py_call.hpp"
#include "common/work_pool.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace vt::onnx {
namespace {

// The name under which the modules find the one registry (pybind11's data shared by modules): a
// session that one module made may be let go, or run, through another.
constexpr const char* kRegistryName = "vantrel_anpr.onnx_sessions";

// A model file as it was when a session read it, so that a session built again later is known to
// read the same model.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const py::object& path) {
  struct stat info {};
  if (::stat(py_args::fspath(path).c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

// How a session was made: enough to make the same session again.
struct Recipe {
  py::object model;  // the model's bytes (which the session holds anyway) or its path
  py::object providers;
  bool plain = false;  // ONNX Runtime's own options; else make_session's with `optimization`
  Optimization optimization = Optimization::Default;
  std::optional<FileIdentity> file;  // a model path's file when the session read it
};

struct MadeHere {
  PyObject* session;
  Recipe recipe;
};

// A session made before a fork(): one reference, never given back, and the session that this
// process runs in its place once it has built one (the inherited session itself when none can be).
struct Inherited {
  Recipe recipe;
  py::object own;
};

struct Sessions {
  std::mutex mutex;  // held across fork(), so that the child finds the tables whole
  std::unordered_map<PyObject*, MadeHere> made_here;  // by its weak reference (owned)
  std::unordered_map<PyObject*, Inherited> inherited;
  PyObject* forget = nullptr;  // the weak references' callback
};

// The registry, when this module made it (its fork handlers are this module's).
Sessions* g_made_here = nullptr;

Sessions& sessions();

// A tracked session is being let go (in the process that made it): forget it.
PyObject* forget(PyObject*, PyObject* weak) {
  Sessions& all = sessions();
  std::optional<MadeHere> gone;
  {
    std::lock_guard lock(all.mutex);
    if (auto it = all.made_here.find(weak); it != all.made_here.end()) {
      gone = std::move(it->second);
      all.made_here.erase(it);
    }
  }
  // The recipe's objects go outside the lock.
  if (gone) {
    gone.reset();
    Py_DECREF(weak);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_forget = {"vantrel_anpr_session_gone", &forget, METH_O,
                        "Forgets an ONNX Runtime session that was let go."};

void lock_for_fork() { g_made_here->mutex.lock(); }

void unlock_in_parent() { g_made_here->mutex.unlock(); }

// Runs in the child inside fork() itself, before Python tidies up after the fork (clearing the
// gone threads' states, which can hold sessions, and running its at-fork hooks), so that nothing
// can let an inherited session go first. Taking a reference only writes its count, and moving
// the recipes moves pointers: the child has one thread, and nothing of Python runs here.
void keep_in_child() {
  Sessions& all = *g_made_here;
  // The sessions that the parent ran in place of those it inherited are the parent's too: the
  // child builds its own. They are inherited below (each was made there), so their reference here
  // is never given back either.
  for (auto& [session, entry] : all.inherited) entry.own.release();
  for (auto& [weak, made] : all.made_here) {
    auto [entry, fresh] = all.inherited.try_emplace(made.session, Inherited{std::move(made.recipe), py::object()});
    if (fresh) Py_INCREF(made.session);
  }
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

// Tracks `session`, made in this process as `recipe` says (a session that takes no weak
// reference, such as a test double, is not tracked). Returns it.
py::object track(py::object session, Recipe recipe) {
  Sessions& all = sessions();
  PyObject* weak = PyWeakref_NewRef(session.ptr(), all.forget);
  if (!weak) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return session;
  }
  if (PyUnicode_Check(recipe.model.ptr())) recipe.file = identity_of(recipe.model);
  std::lock_guard lock(all.mutex);
  all.made_here.emplace(weak, MadeHere{session.ptr(), std::move(recipe)});
  return session;
}

py::object make(const Recipe& recipe) {
  if (recipe.plain) return make_plain_session(recipe.model, recipe.providers);
  return make_session(recipe.model, recipe.providers, recipe.optimization);
}

// A session of this process's own, made as `recipe` says; nothing when the model's file has
// changed since (or could not be told) or the session cannot be made.
std::optional<py::object> made_again(const Recipe& recipe) {
  if (PyUnicode_Check(recipe.model.ptr()) && (!recipe.file || identity_of(recipe.model) != recipe.file))
    return std::nullopt;
  try {
    return make(recipe);
  } catch (...) {
    rethrow_if_interrupt();
    return std::nullopt;
  }
}

// The session that runs for `session` in this process: itself, unless it was inherited.
py::object runnable(const py::object& session) {
  Sessions& all = sessions();
  Recipe recipe;
  {
    std::lock_guard lock(all.mutex);
    auto it = all.inherited.find(session.ptr());
    if (it == all.inherited.end()) return session;
    if (it->second.own) return it->second.own;
    recipe = it->second.recipe;
  }
  // Made without the lock: making a session calls Python, and may let the GIL go. Of two threads
  // that make one at once, the first to finish wins; the other's goes after the lock.
  py::object own = made_again(recipe).value_or(session);
  py::object chosen;
  {
    std::lock_guard lock(all.mutex);
    Inherited& entry = all.inherited.at(session.ptr());
    if (!entry.own) entry.own = own;
    chosen = entry.own;
  }
  return chosen;
}

}  // namespace

py::object make_session(const py::object& model, const py::object& providers, Optimization optimization) {
  py::module_ ort = py::module_::import("onnxruntime");
  py::object options = ort.attr("SessionOptions")();
  if (optimization == Optimization::Off)
    options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_DISABLE_ALL");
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
  return track(ort.attr("InferenceSession")(model, options, py::arg("providers") = providers),
               Recipe{model, providers, false, optimization, std::nullopt});
}

py::object make_plain_session(const py::object& model, const py::object& providers) {
  py::module_ ort = py::module_::import("onnxruntime");
  return track(ort.attr("InferenceSession")(model, py::arg("providers") = providers),
               Recipe{model, providers, true, Optimization::Default, std::nullopt});
}

py::object run(const py::object& session, const py::object& output_names, const py::dict& feed) {
  py::object running = runnable(session);
  const ModelRun in_progress;
  return call_python(running.attr("run"), output_names, feed);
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
