#pragma once
// Runs Python ASGI applications (the MCP kit's session manager) beside the native server: an
// asyncio loop on a thread of its own, one long-lived task for the application's lifespan, and a
// gateway that turns each HTTP request into ASGI scope/receive/send and streams the reply back.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "server/api/http_message.hpp"

namespace vt::api {

class AsgiHost {
 public:
  AsgiHost();
  ~AsgiHost();  // stops the loop when it still runs (takes the GIL)
  AsgiHost(const AsgiHost&) = delete;
  AsgiHost& operator=(const AsgiHost&) = delete;

  // Starts the asyncio loop thread. GIL held.
  void start();
  bool running() const;
  // Stops the loop and joins its thread; pending tasks are cancelled. GIL held.
  void stop();

  // The lifespan task: awaits startup(), then waits until end_lifespan(), then awaits shutdown(),
  // all in one task (the kit's run() context must be entered and left by the same task). Blocks
  // until startup() has returned and raises its error. GIL held.
  void begin_lifespan(pybind11::object startup, pybind11::object shutdown);
  // Lets the lifespan task go on to shutdown() and blocks until it has returned; raises its
  // error. Does nothing when no lifespan task runs. GIL held.
  void end_lifespan();

  // Hands one request to the ASGI callable `app` (mounted at `root_path`) and returns its reply,
  // streamed when the application sends its body in pieces. On the event loop, GIL not held.
  Task<Reply> call(pybind11::object app, Request& request, std::string root_path);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Registers the Python types the gateway uses (a coroutine object driven from C++) in `module`.
void register_asgi_types(pybind11::module_ module);

}  // namespace vt::api
