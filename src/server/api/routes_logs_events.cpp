// The server log and the live event stream.
#include <algorithm>

#include "server/api/event_stream.hpp"
#include "server/api/handlers.hpp"
#include "server/core/server_state.hpp"

namespace vt::api::handlers {

Task<Reply> logs(Call& call) {
  // A limit of 0 or less becomes 1, and one above the log's capacity becomes that capacity.
  const auto limit = std::clamp<std::int64_t>(call.integer("limit"), 1, vt::server::ServerState::kLogCapacity);
  const auto entries = vt::server::state().log_queue().snapshot();
  // Keeps the end of the snapshot: with 5 entries and a limit of 2, first is 3 and entries 3 and 4
  // are sent.
  const size_t first = entries.size() > static_cast<size_t>(limit) ? entries.size() - limit : 0;
  Json reply = Json::array();
  for (size_t i = first; i < entries.size(); ++i) reply.push_back(*entries[i]);
  co_return json_reply(std::move(reply));
}

Task<Reply> sse_events(Call&) {
  Reply reply;
  reply.media_type = "text/event-stream";
  reply.headers.push_back({"cache-control", "no-cache"});
  // Asks nginx not to buffer the reply, which would delay events.
  reply.headers.push_back({"x-accel-buffering", "no"});
  reply.stream = std::make_shared<EventStream>();
  co_return reply;
}

}  // namespace vt::api::handlers
