#pragma once
// The exception handler of the event loop that runs mounted applications: what asyncio's default
// handler logs ("Task exception was never retrieved", an exception in a callback), logged as it
// does on the "asyncio" logger, with the message and the exception's texts escaped by the log
// lines' rule (py_console.hpp), since they may quote a client's request.
#include <pybind11/pybind11.h>

namespace vt::api {

// A callable for loop.set_exception_handler(). GIL held.
pybind11::object escaped_loop_error_handler();

// SystemExit or KeyboardInterrupt (`exit`) that left loop.run_forever(). One that a task raised has
// ended that task, whose awaiter or the loop's report of it shows it; one that a callback raised
// (loop.call_soon(sys.exit, 7)) is shown here, as the loop reports an exception in a callback,
// through its exception handler. GIL held.
void report_exit_in_callback(const pybind11::object& loop, const pybind11::object& exit);

}  // namespace vt::api
