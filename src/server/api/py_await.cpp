#include "server/api/py_await.hpp"

#include "common/gil_acquire.hpp"
#include "server/api/loop.hpp"

namespace py = pybind11;

namespace vt::api {

Task<void> await_python_future(py::handle future) {
  Notifier done;
  {
    vt::GilAcquire gil;
    auto wake = done.notify_function();
    // The callback runs on the thread that completes the future, or here when it is done.
    future.attr("add_done_callback")(py::cpp_function([wake](py::handle) { wake(); }));
  }
  co_await done.wait();
}

}  // namespace vt::api
