// The HTTP application's names in vantrel_anpr.vantrel_anpr_server_app: create_app, lifespan and
// the application class.
#include <pybind11/pybind11.h>

#include <climits>

#include "bindings/server_app_parts.hpp"
#include "common/errors.hpp"
#include "common/py_json.hpp"
#include "server/api/asgi_gateway.hpp"
#include "server/api/health_reply.hpp"
#include "server/api/server_app.hpp"
#include "server/api/worker_pool.hpp"

namespace py = pybind11;
using vt::api::Application;
using vt::api::WorkerPool;

namespace {

// An awaitable that is already done, on the running event loop.
py::object done_future(py::object value) {
  // get_running_loop raises RuntimeError outside a running loop, so this may only be called from
  // code that the loop is executing, such as __aenter__.
  py::object future = py::module_::import("asyncio").attr("get_running_loop")().attr("create_future")();
  // With the result already set, awaiting the future continues at once instead of suspending the
  // task.
  future.attr("set_result")(value);
  return future;
}

// WorkerPool.submit(fn, /, *args, **kwargs). Any keyword goes to fn, "fn" and "self" included, as
// with a ThreadPoolExecutor.
py::object submit_call(const py::args& call, const py::kwargs& kwargs) {
  // The pool itself is call[0], because the binding takes everything as *args. So pool.submit()
  // arrives with size 1 and is refused, while pool.submit(f) has size 2.
  if (call.size() < 2)
    vt::raise(vt::ErrorKind::Type, "WorkerPool.submit() missing 1 required positional argument: 'fn'");
  auto& pool = call[0].cast<WorkerPool&>();
  // Position 2 is the first argument meant for fn: pool.submit(f, 7, 8) has size 4 and passes on
  // (7, 8). Taking self and fn by position alone leaves their names free as keywords.
  return pool.submit(call[1], call[py::slice(2, call.size(), 1)], py::dict(kwargs));
}

// A port as socket.bind takes one: any integer, or what converts to one by its index; one past
// what a C int holds is handed on as -1, which the server refuses as out of range.
int port_number(const py::handle& port) {
  // Returns a new reference, which reinterpret_steal takes over. A float such as 80.0 has no index
  // and ends in TypeError; True counts as 1.
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(port.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // For a value beyond long long this sets overflow to 1 or -1 and returns -1 without raising, so
  // that case needs its own test below.
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // A result of -1 is ambiguous: it is either the number itself or a sign of failure, and only a
  // pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Only the width of an int is checked here: 70000 is passed on unchanged, and 2**40 becomes -1
  // instead of being cut down to some other, possibly valid, port.
  return overflow != 0 || value < INT_MIN || value > INT_MAX ? -1 : static_cast<int>(value);
}

// `async with lifespan(app):` runs the start-up sequence on entry and the stop sequence on exit.
struct Lifespan {
  // Shared ownership keeps the application alive between entry and exit even when the caller has
  // dropped its own reference.
  std::shared_ptr<Application> app;
};

}  // namespace

void bind_server_api(py::module_& m) {
  vt::api::register_asgi_types(m);

  // No constructor is bound, so calling Application() in Python raises TypeError. The shared_ptr
  // holder is what lets lifespan take the same object as a shared_ptr.
  py::class_<Application, std::shared_ptr<Application>>(
      m, "Application", "The HTTP application of the recognition server (made by create_app).")
      .def(
          "serve",
          [](Application& app, const std::string& host, const py::object& port) { app.serve(host, port_number(port)); },
          py::arg("host") = "127.0.0.1", py::arg("port") = 8000,
          "Binds, runs the start-up sequence, serves until Ctrl-C, SIGTERM or shutdown(), then runs the "
          "stop sequence.")
      .def("shutdown", &Application::request_stop, "Asks a serving application to stop (any thread).")
      .def("mount", &Application::mount, py::arg("path"), py::arg("app"),
           "Mounts an ASGI application at a path prefix, ahead of every route.")
      .def("openapi", [](Application& a) { return vt::json::to_python(a.openapi()); }, "The OpenAPI document.")
      .def_property_readonly("title", [](const Application& a) { return a.info().title; })
      .def_property_readonly("description", [](const Application& a) { return a.info().description; })
      .def_property_readonly("version", [](const Application& a) { return a.info().version; })
      .def_property_readonly(
          "routes",
          [](const Application& a) {
            // Built anew on each access from the routes flagged in_schema, so changing the list
            // has no effect on routing.
            py::list out;
            for (const auto& r : a.routes())
              if (r.in_schema) out.append(py::make_tuple(r.method, r.path));
            return out;
          },
          "(method, path) of the API routes in registration order.")
      .def_property_readonly(
          "port",
          [](const Application& a) -> py::object {
            // Port 0 stands for not bound and is shown as None.
            if (!a.bound_port()) return py::none();
            return py::int_(a.bound_port());
          },
          "The bound port while serving, else None.")
      .def_property_readonly("serving", &Application::serving)
      .def_property_readonly("threads", [](const Application& a) { return a.variables.threads.load(); })
      .def_property_readonly("health_enabled", [](const Application& a) { return a.variables.health_enabled; })
      .def_property_readonly("health_interval", [](const Application& a) { return a.variables.health_interval; })
      .def_property_readonly("health_max_failures",
                             [](const Application& a) { return a.variables.health_max_failures; })
      .def_property_readonly("max_body_bytes", [](Application& a) { return a.limits().max_body_bytes; })
      .def_readwrite("config_path", &Application::config_path,
                     "The configuration file the server was started with (None: the default file).");

  // Only the native half: the public WorkerPool class further down derives from it.
  py::class_<WorkerPool, std::shared_ptr<WorkerPool>> native_pool(m, "_NativeWorkerPool",
                                                                   "The native part of WorkerPool.");
  native_pool
      .def(py::init([](const py::object& max_workers, const py::object& thread_name_prefix,
                       const py::object& initializer, const py::object& initargs) {
             return std::make_shared<WorkerPool>(max_workers, thread_name_prefix, initializer, initargs);
           }),
           py::arg("max_workers") = py::none(), py::arg("thread_name_prefix") = "",
           py::arg("initializer") = py::none(), py::arg("initargs") = py::tuple())
      .def("submit", &submit_call,
           "submit(fn, /, *args, **kwargs): runs fn(*args, **kwargs) on a worker and gives its "
           "concurrent.futures.Future.")
      .def(
          "_submit_for_request",
          [](const py::args& call, const py::kwargs& kwargs) {
            // Must be a named local: it has to exist while submit_call runs, and a temporary would
            // be destroyed before the next statement.
            const vt::api::RequestSubmission request;
            return submit_call(call, kwargs);
          },
          "submit() of a request's work (an MCP tool's blocking step): a stopping server drops it while it "
          "waits, its future failing with HTTPException 503, and cuts its outgoing transfers.")
      .def("shutdown", &WorkerPool::shutdown, py::arg("wait") = true, py::kw_only(),
           py::arg("cancel_futures") = false, "Takes no new work; with `wait`, returns once the workers have ended.")
      .def_property_readonly("waiting", &WorkerPool::waiting, "Jobs submitted that no worker has started yet.")
      .def_property_readonly("_max_workers", &WorkerPool::max_workers)
      .def_property_readonly("_shutdown", &WorkerPool::is_shut_down);
  // The pool is a concurrent.futures.Executor, for code that takes one (map and the with block
  // come from there).
  py::dict body;
  // Set by hand because type creation would otherwise take the module name from whichever Python
  // frame is running the import.
  body["__module__"] = m.attr("__name__");
  body["__doc__"] =
      "The server's worker pool: a concurrent.futures.Executor that behaves as a ThreadPoolExecutor "
      "towards its callers and its jobs, but for these departures. Once the main script has ended it "
      "still takes jobs (for a server that goes on serving on a thread) and runs them, until the "
      "package's exit hook has waited for its work; a ThreadPoolExecutor refuses them from the start "
      "of the interpreter's shutdown. For that its workers are daemon threads underneath, which "
      "Python's join of the program's threads leaves be, though the jobs see them as a thread pool's "
      "(not daemons). In a child made by fork() it starts afresh, with none of the parent's workers "
      "or queued jobs, so that the child's own jobs run (a ThreadPoolExecutor's may wait for the "
      "parent's threads for ever). Its threads are named 'WorkerPool-<k>_<n>' unless a prefix is given.";
  // Calls the metaclass of the native class to create a Python class with two bases. The native
  // one comes first, so its submit and shutdown win over those of Executor, whose map and __exit__
  // then call them through self.
  m.attr("WorkerPool") = py::type::handle_of(native_pool)(
      "WorkerPool", py::make_tuple(native_pool, py::module_::import("concurrent.futures").attr("Executor")), body);

  py::class_<Lifespan>(m, "_Lifespan")
      .def("__aenter__",
           [](Lifespan& self) {
             // Python does not call __aexit__ when __aenter__ raises, so clean-up after a failed
             // start has to happen here. Start-up runs synchronously, within the call to
             // __aenter__ and not when its result is awaited.
             try {
               self.app->run_startup();
             } catch (...) {
               // The stop sequence also follows a failed start (it stops what did start).
               try {
                 self.app->run_shutdown();
               } catch (...) {
                 // An ordinary failure of the stop sequence is dropped so that the start-up error
                 // remains the one reported. A forced unwind of the thread is passed on first,
                 // since a catch-all handler must not swallow it.
                 vt::rethrow_forced_unwind();
               }
               throw;
             }
             // The awaited value is None, so `async with lifespan(app) as x` binds x to None.
             return done_future(py::none());
           })
      .def("__aexit__", [](Lifespan& self, py::object, py::object, py::object) {
        self.app->run_shutdown();
        // False tells Python not to suppress an exception raised in the body of the block.
        return done_future(py::bool_(false));
      });

  m.def(
      "_health_reply",
      [](bool detailed) {
        // Without an application there is nothing to report on, so the caller gets a RuntimeError
        // instead of an empty reply.
        auto app = vt::api::current_application();
        if (!app) vt::raise(vt::ErrorKind::Runtime, "no server application has been created");
        return vt::json::to_python(vt::api::health_reply(*app, detailed));
      },
      py::arg("detailed") = false, "The health reply of GET /api/health, for the MCP server's tool.");
  m.def("create_app", &vt::api::create_app, py::arg("config") = py::none(),
        "The HTTP application on `config` (None: the default configuration).");
  // Creating the context starts nothing; the sequences run on entry and exit.
  m.def(
      "lifespan", [](std::shared_ptr<Application> app) { return Lifespan{std::move(app)}; }, py::arg("app"),
      "An asynchronous context that runs the application's start-up and stop sequences.");
}
