#pragma once
// The body of GET /api/events: one subscriber queue in the server's `_sse_subscribers` for as
// long as the stream lives, drained as server-sent events.
//
// Wire format: "event: connected\ndata: {}\n\n" first, then "data: " + record + "\n\n" for each
// record taken from the queue, the record written as Python's json.dumps writes it (one line,
// ASCII only). A pushed record wakes the stream at once; it then waits a short moment so that a
// burst leaves in one piece, holding the newest 100 records of it (the queue's capacity).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/api/http_message.hpp"
#include "server/api/loop.hpp"

namespace pybind11 {
class object;
}

namespace vt::server {
class SubscriberQueue;
}

namespace vt::api {

class EventStream final : public BodyStream {
 public:
  static constexpr std::chrono::milliseconds kGather{100};
  static constexpr const char* kConnected = "event: connected\ndata: {}\n\n";

  // On the loop thread: makes the queue and appends it to `_sse_subscribers` (takes the GIL).
  EventStream();
  // Removes the queue from `_sse_subscribers` when it is still there (takes the GIL).
  ~EventStream() override;

  Task<std::optional<std::string>> next() override;
  void cancel() override;

 private:
  std::shared_ptr<vt::server::SubscriberQueue> queue_;
  std::unique_ptr<pybind11::object> subscriber_;  // the queue as the list holds it
  Notifier wake_;
  bool started_ = false;
  bool cancelled_ = false;
};

}  // namespace vt::api
