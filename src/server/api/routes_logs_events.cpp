// The server log and the live event stream.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> logs(Call&) { co_return not_implemented(); }

Task<Reply> sse_events(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
