// Bindings of the server core for vantrel_anpr.vantrel_anpr_server_app.
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bindings/server_app_parts.hpp"
#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/held_py_object.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_call.hpp"
#include "common/py_errors.hpp"
#include "common/py_image.hpp"
#include "common/py_json.hpp"
#include "server/core/event_records.hpp"
#include "server/core/health_monitor.hpp"
#include "server/core/history_enrichment.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/mcp_mount.hpp"
#include "server/core/model_init.hpp"
#include "server/core/module_values.hpp"
#include "server/core/recognition.hpp"
#include "server/core/record_queue.hpp"
#include "server/core/region_lock.hpp"
#include "server/core/reply_shaping.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"
#include "server/core/subscriber_queue.hpp"
#include "server/core/usage_query.hpp"

namespace py = pybind11;
namespace srv = vt::server;
using py::arg;
using vt::json::Json;

namespace {

py::object to_py(const Json& value) { return vt::json::to_python(value); }

// Ints and floats pass, and so do bools, being a subclass of int. None or "5" raises a TypeError
// that names the setting. The number stays Json, so an int isn't forced into a float.
Json number_arg(const py::object& value, const char* name) {
  if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be a number");
  return vt::json::from_python(value);
}

// The conversion copies the Python object, so later changes to the caller's dict do not reach the
// record; being const, one record can be shared by several holders.
srv::Record record_of(const py::object& item) { return std::make_shared<const Json>(vt::json::from_python(item)); }

// Works on a snapshot, so records added meanwhile neither appear in the list nor disturb a loop
// over it.
py::list records_list(const srv::RecordQueue& queue) {
  py::list out;
  for (const auto& record : queue.snapshot()) out.append(srv::record_to_python(record));
  return out;
}

// The account as an MmcAccount, or any pair (user id, signature).
srv::MmcAccount account_of(const py::object& account) {
  if (py::isinstance<srv::MmcAccount>(account)) return account.cast<srv::MmcAccount>();
  // Borrows without a type check; an object that has no length fails in the len() call on the next
  // line.
  auto parts = py::reinterpret_borrow<py::sequence>(account);
  if (py::len(parts) != 2) throw py::value_error("account must be MmcAccount or (user_id, signature)");
  // Both parts go through str(), so a numeric user id such as 12 becomes "12".
  return {py::str(parts[0]).cast<std::string>(), py::str(parts[1]).cast<std::string>()};
}

void bind_http_exception(py::module_& m) {
  // Static because the exception translator below captures nothing and still needs the class
  // whenever a C++ HttpException crosses into Python.
  static py::exception<srv::HttpException> type(m, "HTTPException", PyExc_Exception);
  py::object cls = type;
  cls.attr("__init__") = py::cpp_function(
      [](py::object self, py::object status_code, py::object detail, py::object headers) {
        // Passed by position, as Exception.__init__ takes no keywords. This makes args the same
        // however the caller wrote the call: HTTPException(status_code=404) has args (404, None).
        py::module_::import("builtins").attr("Exception").attr("__init__")(self, status_code, detail);
        self.attr("status_code") = status_code;
        self.attr("detail") = detail;
        self.attr("headers") = headers;
      },
      py::is_method(cls), arg("status_code"), arg("detail") = py::none(), arg("headers") = py::none());
  // Gives the form "404: Not Found" instead of the tuple that Exception would print for two
  // arguments.
  cls.attr("__str__") = py::cpp_function(
      [](py::object self) { return py::str("{}: {}").format(self.attr("status_code"), self.attr("detail")); },
      py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [](py::object self) {
        return py::str("HTTPException(status_code={!r}, detail={!r})")
            .format(self.attr("status_code"), self.attr("detail"));
      },
      py::is_method(cls));
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // An exception of another type isn't caught here and leaves the translator, which is how
      // pybind11 knows to try the next one.
      if (error) std::rethrow_exception(error);
    } catch (const srv::HttpException& e) {
      // Calling the class runs the __init__ above, so the translated exception has status_code and
      // detail as attributes; headers isn't passed and stays None.
      py::object instance = py::reinterpret_borrow<py::object>(type.ptr())(e.status_code(), e.detail());
      PyErr_SetObject(type.ptr(), instance.ptr());
    }
  });
}

void bind_state(py::module_& m) {
  // No constructor is bound, so Python code can't make one itself. Indexing goes through a list
  // built for the call, so slices and negative indexes work, but changing a returned record leaves
  // the queue as it was.
  py::class_<srv::RecordQueue>(m, "RecordQueue", "Bounded record queue; adding to a full one drops the oldest.")
      .def("__len__", &srv::RecordQueue::size)
      .def("__bool__", [](const srv::RecordQueue& q) { return !q.empty(); })
      .def("__iter__", [](const srv::RecordQueue& q) { return py::iter(records_list(q)); })
      .def("__getitem__", [](const srv::RecordQueue& q, py::object index) { return records_list(q)[index]; })
      .def_property_readonly("maxlen", &srv::RecordQueue::capacity)
      .def("clear", &srv::RecordQueue::clear);

  using S = srv::ServerState;
  // Settings with accessor pairs go through the C++ getters and setters, while fields such as
  // detector and ocr are read and written directly. log_queue is returned by reference and keeps
  // its state object alive, so clear() on it empties the real queue.
  py::class_<S, std::shared_ptr<S>>(m, "ServerState")
      .def(py::init([] { return std::make_shared<S>(); }))
      .def_readwrite("detector", &S::detector)
      .def_readwrite("ocr", &S::ocr)
      .def_property("default_region", &S::default_region, &S::set_default_region)
      .def_readwrite("mmc", &S::mmc)
      .def_property("mmc_backend", &S::mmc_backend, &S::set_mmc_backend)
      .def_property("mmc_quota_exhausted", &S::mmc_quota_exhausted, &S::set_mmc_quota_exhausted)
      .def_property(
          "mmc_calls_today", [](const S& s) { return to_py(s.mmc_calls_today()); },
          [](S& s, const py::object& v) { s.set_mmc_calls_today(number_arg(v, "mmc_calls_today")); })
      .def_property(
          "mmc_daily_limit", [](const S& s) { return to_py(s.mmc_daily_limit()); },
          [](S& s, const py::object& v) { s.set_mmc_daily_limit(number_arg(v, "mmc_daily_limit")); })
      .def_property("mmc_usage_url", &S::mmc_usage_url, &S::set_mmc_usage_url)
      .def_property("mmc_user_id", &S::mmc_user_id, &S::set_mmc_user_id)
      .def_property("mmc_signature", &S::mmc_signature, &S::set_mmc_signature)
      .def_property_readonly("start_time", &S::start_time)
      .def_property("request_count", &S::request_count, &S::set_request_count)
      .def_property("error_count", &S::error_count, &S::set_error_count)
      .def_readwrite("config", &S::config)
      .def_readwrite("db", &S::db)
      .def_property_readonly("log_queue", &S::log_queue, py::return_value_policy::reference_internal)
      .def_readwrite("results_dir", &S::results_dir)
      .def_readwrite("ocr_cache", &S::ocr_cache);
  // Needs the class registered above, since pybind11 can't convert an unknown type. Python shares
  // this instance with C++; a ServerState() made in Python is a separate object.
  m.attr("state") = srv::state_ptr();

  m.def(
      "_set_today",
      [](py::object today) {
        // An empty function stands for no replacement clock.
        if (today.is_none()) {
          srv::state().set_today_source({});
          return;
        }
        // The callable is kept inside the stored function and can be called long after this
        // binding has returned, so the lambda takes the GIL itself. str() is applied to the
        // result, which means a callable returning a datetime.date also fits, its text being in
        // the expected form.
        srv::state().set_today_source([holder = vt::HeldPyObject(std::move(today))]() {
          vt::GilAcquire gil;
          return py::str(vt::call_python(holder.get())).cast<std::string>();
        });
      },
      arg("today"),
      "Replaces the local-date clock of the quota day (a callable giving \"YYYY-MM-DD\"); None restores it.");
}

void bind_log(py::module_& m) {
  // put_nowait converts the item to an immutable record and get_nowait builds a fresh Python
  // object from it, so the object taken out is equal to the one put in but not the same one.
  py::class_<srv::SubscriberQueue, std::shared_ptr<srv::SubscriberQueue>>(
      m, "SubscriberQueue", "An event-stream client's queue: bounded, oldest dropped when full, never waits.")
      .def(py::init([](std::size_t maxsize) { return std::make_shared<srv::SubscriberQueue>(maxsize); }),
           arg("maxsize") = srv::SubscriberQueue::kDefaultCapacity)
      .def("put_nowait", [](srv::SubscriberQueue& q, const py::object& item) { q.push(record_of(item)); }, arg("item"))
      .def("get_nowait",
           [](srv::SubscriberQueue& q) {
             // Never waits: an empty queue gives no record, and the asyncio exception is raised as
             // asyncio.Queue would do.
             auto record = q.records().try_pop();
             if (!record) {
               py::object empty = py::module_::import("asyncio").attr("QueueEmpty");
               // The Python error must be set before error_already_set is constructed, because its
               // constructor picks up the pending error.
               PyErr_SetNone(empty.ptr());
               throw py::error_already_set();
             }
             return srv::record_to_python(*record);
           })
      .def("get", &srv::SubscriberQueue::get_async, "Awaitable of the oldest record.")
      .def("qsize", [](srv::SubscriberQueue& q) { return q.records().size(); })
      .def("empty", [](srv::SubscriberQueue& q) { return q.records().empty(); })
      .def("full", [](srv::SubscriberQueue& q) { return q.records().size() >= q.records().capacity(); })
      .def_property_readonly("maxsize", [](srv::SubscriberQueue& q) { return q.records().capacity(); });

  m.def("add_log", &srv::add_log_py, arg("message"), arg("level") = "info");
  m.def(
      "_fire_watchlist_alert",
      [](const py::object& hit, const py::object& detection_id) {
        // Both values are converted to Json first, so an object that can't be converted raises
        // before the alert is fired.
        srv::fire_watchlist_alert(vt::json::from_python(hit), vt::json::from_python(detection_id));
      },
      arg("hit"), arg("detection_id"));
}

void bind_models(py::module_& m) {
  // Read-only once made: changing the account means creating another. An empty string is the
  // default for both parts.
  py::class_<srv::MmcAccount>(m, "MmcAccount", "The cloud vehicle-attribute account identity.")
      .def(py::init([](std::string user_id, std::string signature) { return srv::MmcAccount{user_id, signature}; }),
           arg("user_id") = "", arg("signature") = "")
      .def_readonly("user_id", &srv::MmcAccount::user_id)
      .def_readonly("signature", &srv::MmcAccount::signature)
      .def("__repr__", [](const srv::MmcAccount& a) {
        // The signature is masked so that printing an account doesn't reveal it, while '' against
        // '***' still shows whether one is set. Python's repr quotes and escapes the user id.
        return "MmcAccount(user_id=" + py::repr(py::str(a.user_id)).cast<std::string>() + ", signature=" +
               (a.signature.empty() ? "''" : "'***'") + ")";
      });
  m.def("_mmc_account", &srv::mmc_account, "The account identity from its settings.");
  m.def("init_models", &srv::init_models, arg("config"));
  // The account is checked and converted before init_mmc is entered, so a sequence of three raises
  // ValueError without touching the model.
  m.def(
      "_init_mmc",
      [](const py::object& config, const py::object& account) { srv::init_mmc(config, account_of(account)); },
      arg("config"), arg("account"));
  m.def("_release_mmc", &srv::release_mmc);
  m.def("_query_mmc_usage", [] { return to_py(srv::query_mmc_usage()); });

  using H = srv::HealthMonitor;
  // interval and max_failures are kept as the Python objects given, without conversion at this
  // point. The failure counter is read with an atomic load, and _stop_event and _thread can be
  // replaced from Python.
  py::class_<H, std::shared_ptr<H>>(m, "HealthMonitor")
      .def(py::init([](py::object config, py::object interval, py::object max_failures) {
             return std::make_shared<H>(std::move(config), std::move(interval), std::move(max_failures));
           }),
           arg("config"), arg("interval") = 30, arg("max_failures") = 3)
      .def_readwrite("config", &H::config)
      .def_readwrite("interval", &H::interval)
      .def_readwrite("max_failures", &H::max_failures)
      .def_property(
          "consecutive_failures", [](const H& h) { return h.consecutive_failures.load(); },
          [](H& h, std::int64_t value) { h.consecutive_failures = value; })
      .def_readwrite("_stop_event", &H::stop_event)
      .def_readwrite("_thread", &H::thread)
      .def("start", &H::start)
      .def("stop", &H::stop)
      .def("check", [](const H& h) { return to_py(h.check()); })
      .def("_run", &H::run)
      .def("_reload_models", &H::reload_models);
}

void bind_region_lock(py::module_& m) {
  // The nodelete holder is essential: the lock belongs to C++, and destroying the Python wrapper
  // must not free it. A hold must be ended by its counterpart, acquire_shared by release_shared
  // and acquire by release.
  py::class_<srv::RegionLock, std::unique_ptr<srv::RegionLock, py::nodelete>>(
      m, "RegionLock", "Shared/exclusive lock of the reader's region; acquire() and `with` hold it exclusively.")
      .def("acquire", [](srv::RegionLock& l) { l.lock(); return true; })
      .def("release", [](srv::RegionLock& l) {
        // Tested first so that a surplus release gives RuntimeError, as with threading.Lock, and
        // never reaches unlock().
        if (!l.locked()) throw std::runtime_error("release unlocked lock");
        l.unlock();
      })
      .def("locked", &srv::RegionLock::locked)
      .def("acquire_shared", &srv::RegionLock::lock_shared)
      .def("release_shared", &srv::RegionLock::unlock_shared)
      .def("__enter__", [](srv::RegionLock& l) { l.lock(); return true; })
      .def("__exit__", [](srv::RegionLock& l, py::args) { l.unlock(); return false; });
  // Exposes the lock that C++ uses instead of a copy, so Python and C++ exclude each other. The
  // class must already be registered for the cast to work.
  m.attr("_ocr_cache_lock") = py::cast(&srv::region_lock(), py::return_value_policy::reference);
}

void bind_mcp(py::module_& m) {
  m.def("_mount_mcp", &srv::mount_mcp, arg("app"));
  // Takes the three arguments of an ASGI application, so it can be called as one.
  m.def("_mcp_asgi", &srv::mcp_asgi, arg("scope"), arg("receive"), arg("send"));
  m.def("_mcp_startup", &srv::mcp_startup);
  m.def("_mcp_shutdown", &srv::mcp_shutdown);
}

void bind_recognition(py::module_& m) {
  // Only the image is required; by default the client is "unknown", no region is chosen and
  // use_mmc is 0.
  m.def("process_image", &srv::process_image, arg("image_bytes"), arg("client_ip") = "unknown",
        arg("region") = py::none(), arg("use_mmc") = 0);
  m.def("_get_ocr_for_region", &srv::get_ocr_for_region, arg("region") = py::none());
  m.def(
      "_save_detection_images",
      [](const py::object& img, const py::object& bboxes, const py::object& detection_id) {
        // A Pillow image (converted to blue-green-red) or a blue-green-red array.
        py::array pixels = py::isinstance<py::array>(img) ? py::array(img) : vt::pyimg::pil_to_bgr(img);
        // The local variable holds the array until the call returns, so the pixel buffer stays
        // allocated while it is in use. The result of the save is returned to the caller.
        return srv::save_picture_files(vt::pyimg::mat_view(pixels), bboxes, detection_id);
      },
      arg("img"), arg("bboxes"), arg("detection_id"));
  m.def("_build_response", &srv::build_response, arg("result"));
  m.def("_error_response", &srv::error_response, arg("error"));
  // Both wrappers return None, so a caller sees the effect only in the object it passed in.
  m.def("_enrich_image_urls", [](const py::object& row) { srv::enrich_image_urls(row); }, arg("d"));
  m.def("_enrich_watchlist_data", [](const py::object& rows) { srv::enrich_watchlist_data(rows); }, arg("rows"));
}

}  // namespace

// Module values are loaded before the classes and functions are added. Each binder registers its
// classes before it publishes an object of them, as with `state` and `_ocr_cache_lock`; keep that
// order when moving code between binders.
void bind_server_core(py::module_& m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  srv::load_module_values(m);
  bind_http_exception(m);
  bind_state(m);
  bind_log(m);
  bind_models(m);
  bind_region_lock(m);
  bind_mcp(m);
  bind_recognition(m);
}
