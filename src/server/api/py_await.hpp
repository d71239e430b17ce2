#pragma once
// Waiting on the event loop for work that Python runs elsewhere.
#include <pybind11/pybind11.h>

#include "server/api/task.hpp"

namespace vt::api {

// Suspends until `future` (a concurrent.futures.Future, such as the worker pool's submit()
// returns) is done, without holding the loop or the GIL. Call it without the GIL; read the
// outcome afterwards with the GIL held (future.result()). The caller keeps `future` alive.
Task<void> await_python_future(pybind11::handle future);

}  // namespace vt::api
