/*
 * Carries a recognition from the event loop to the Python worker pool and back.
 * submit_process_image takes the GIL to queue the work and keeps the pool's future in a PyHeld;
 * recognition_result waits for that future without the GIL, then takes it again to read the
 * outcome. A failure arrives as an exception, which recognition_failure passes on or turns into an
 * error reply.
 */
#include "server/api/recognition_steps.hpp"

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_json.hpp"
#include "server/api/py_await.hpp"
#include "server/api/worker_pool.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

using vt::server::module_value;

// A record of the schema module as JSON (its model_dump), or a mapping as it is.
Json record_json(const py::object& record) {
  if (py::hasattr(record, "model_dump")) return vt::json::from_python(record.attr("model_dump")());
  return vt::json::from_python(record);
}

}  // namespace

PyHeld& PyHeld::operator=(PyHeld&& other) noexcept {
  if (this != &other) {
    // Lets the old object go under the GIL, so the move below finds object_ empty and drops no
    // reference without the GIL.
    reset();
    object_ = std::move(other.object_);
  }
  return *this;
}

PyHeld::~PyHeld() { reset(); }

void PyHeld::reset() {
  // Empty and moved-from holders stop here and never take the GIL.
  if (!object_) return;
  if (!Py_IsInitialized()) {
    object_.release();  // the interpreter is gone: nothing to give back
    return;
  }
  vt::GilAcquire gil;
  object_ = py::object();
}

std::string client_address(const Request& request) {
  if (request.client_host.empty()) vt::raise(vt::ErrorKind::Runtime, "The connection has no peer address");
  return request.client_host;
}

py::object submit_recognition(const py::object& image, const py::object& client, const py::object& region,
                              const py::object& use_mmc) {
  py::object executor = module_value("executor");
  if (executor.is_none()) vt::raise(vt::ErrorKind::Runtime, "No worker pool");
  const RequestSubmission request;
  return executor.attr("submit")(module_value("process_image"), image, client, region, use_mmc);
}

PyHeld submit_process_image(std::string_view image, const std::string& client, const Json& region, int use_mmc) {
  vt::GilAcquire gil;
  // py::bytes copies the image, so the view need not outlive this call.
  return PyHeld(submit_recognition(py::bytes(image.data(), image.size()), py::str(client), vt::json::to_python(region),
                                   py::int_(use_mmc)));
}

Task<PyHeld> recognition_result(const PyHeld& future) {
  // The GIL is taken only after the wait: held across the suspension, it would keep other threads
  // from running the Python code that completes the future.
  co_await await_python_future(future.get());
  vt::GilAcquire gil;
  co_return PyHeld(future.get().attr("result")());
}

Task<PyHeld> run_process_image(std::string_view image, std::string client, Json region, int use_mmc) {
  // Kept in this frame because recognition_result takes the future by reference and reads it after
  // the wait.
  const PyHeld future = submit_process_image(image, client, region, use_mmc);
  co_return co_await recognition_result(future);
}

Json response_fields(const py::object& result) { return record_json(module_value("_build_response")(result)); }

bool is_http_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const HttpError&) {
    return true;
  } catch (const vt::server::HttpException&) {
    return true;
  } catch (py::error_already_set& e) {
    vt::GilAcquire gil;
    return e.matches(module_value("HTTPException"));
  } catch (...) {
  }
  return false;
}

Reply recognition_failure(const std::exception_ptr& failure, std::string_view prefix) {
  // Checked first, so client errors and interruptions touch neither the error counter nor the log.
  if (is_http_error(failure) || vt::is_interrupt(failure)) std::rethrow_exception(failure);
  const std::string text = vt::describe(failure);
  vt::server::state().increment_error_count();
  vt::server::add_log(std::string(prefix) + text, "error");
  vt::GilAcquire gil;
  return json_reply(record_json(module_value("_error_response")(text)));
}

}  // namespace vt::api
