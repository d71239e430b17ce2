// The health route.
#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "server/api/handlers.hpp"
#include "server/api/health_reply.hpp"

namespace vt::api::handlers {

// The GIL is held from here until the reply is made, with no wait in between.
Task<Reply> health(Call& call) {
  vt::GilAcquire gil;
  co_return json_reply(health_reply(call.app(), call.boolean("detailed")));
}

}  // namespace vt::api::handlers
