#pragma once
// The exception handler of the event loop that runs mounted applications: what asyncio's default
// handler logs ("Task exception was never retrieved", an exception in a callback), logged as it
// does on the "asyncio" logger, with the message and the exception's texts escaped by the log
// lines' rule (py_console.hpp), since they may quote a client's request.
#include <pybind11/pybind11.h>

namespace vt::api {

// A callable for loop.set_exception_handler(). GIL held.
pybind11::object escaped_loop_error_handler();

}  // namespace vt::api
