#pragma once
// The steps that every recognition route shares: the client's address, process_image on the
// worker pool awaited from the event loop, the reply record as JSON, and the ways out of a
// failed recognition.
#include <exception>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "server/api/http_message.hpp"
#include "server/api/task.hpp"

namespace vt::api {

// A Python object kept in a coroutine frame across waits. Made and read with the GIL held; it is
// let go with the GIL, wherever the frame ends.
class PyHeld {
 public:
  PyHeld() = default;
  explicit PyHeld(pybind11::object object) : object_(std::move(object)) {}
  PyHeld(PyHeld&&) = default;
  PyHeld& operator=(PyHeld&& other) noexcept;
  ~PyHeld();
  const pybind11::object& get() const { return object_; }

 private:
  void reset();
  pybind11::object object_;
};

// The host of the connection's peer address; fails when the connection has none.
std::string client_address(const Request& request);

// Hands process_image(image, client, region, use_mmc) to the server module's current worker
// pool (`executor`) as a request's work (RequestSubmission); the pool's future. The HTTP routes
// and the MCP tools submit their recognitions here. GIL held.
pybind11::object submit_recognition(const pybind11::object& image, const pybind11::object& client,
                                    const pybind11::object& region, const pybind11::object& use_mmc);

// The same from the event loop. Takes the GIL.
PyHeld submit_process_image(std::string_view image, const std::string& client, const Json& region, int use_mmc);

// Awaits a future of submit_process_image: the ProcessImageResult, or its failure rethrown.
Task<PyHeld> recognition_result(const PyHeld& future);

// Both in one.
Task<PyHeld> run_process_image(std::string_view image, std::string client, Json region, int use_mmc);

// Every field of the reply record that `_build_response(result)` makes, nulls included. Needs
// the GIL.
Json response_fields(const pybind11::object& result);

// True for an HTTP error meant for the client: HttpError, or the core's HTTPException raised in
// C++ or Python.
bool is_http_error(const std::exception_ptr& failure);

// The way out of a single-image recognition that failed: HTTP errors and interruptions are
// rethrown; any other failure raises the error counter by 1, logs `prefix` and its text at level
// "error" and answers `_error_response(text)`.
Reply recognition_failure(const std::exception_ptr& failure, std::string_view prefix);

}  // namespace vt::api
