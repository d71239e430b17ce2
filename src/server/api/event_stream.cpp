#include "server/api/event_stream.hpp"

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "server/core/module_values.hpp"
#include "server/core/subscriber_queue.hpp"

namespace py = pybind11;

namespace vt::api {

EventStream::EventStream() : queue_(std::make_shared<vt::server::SubscriberQueue>()) {
  queue_->records().set_notify(wake_.notify_function());
  vt::GilAcquire gil;
  subscriber_ = std::make_unique<py::object>(py::cast(queue_));
  vt::server::module_value("_sse_subscribers").attr("append")(*subscriber_);
}

EventStream::~EventStream() {
  queue_->records().set_notify({});
  if (!Py_IsInitialized()) {
    (void)subscriber_.release();  // the interpreter is gone: nothing to remove, nothing to free
    return;
  }
  vt::GilAcquire gil;
  try {
    py::object subscribers = vt::server::module_value("_sse_subscribers");
    if (subscribers.contains(*subscriber_)) subscribers.attr("remove")(*subscriber_);
  } catch (py::error_already_set&) {
    // A list replaced by something else: the queue is no longer in it.
  }
  subscriber_.reset();
}

Task<std::optional<std::string>> EventStream::next() {
  if (!started_) {
    started_ = true;
    co_return std::string(kConnected);
  }
  while (!cancelled_) {
    if (queue_->records().empty()) {
      co_await wake_.wait();
      continue;
    }
    co_await sleep_for(kGather);
    if (cancelled_) break;
    std::string chunk;
    // json.dumps' form, strict JSON (non-finite numbers as null) for the browser's JSON.parse.
    vt::json::DumpOptions options;
    options.non_finite_as_null = true;
    while (auto record = queue_->records().try_pop()) chunk += "data: " + vt::json::dumps(**record, options) + "\n\n";
    if (!chunk.empty()) co_return chunk;
  }
  co_return std::nullopt;
}

void EventStream::cancel() {
  cancelled_ = true;
  wake_.notify();
}

}  // namespace vt::api
