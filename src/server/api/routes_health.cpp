// The health route.
#include <pybind11/pybind11.h>

#include "server/api/handlers.hpp"
#include "server/api/health_reply.hpp"

namespace vt::api::handlers {

Task<Reply> health(Call& call) {
  pybind11::gil_scoped_acquire gil;
  co_return json_reply(health_reply(call.app(), call.boolean("detailed")));
}

}  // namespace vt::api::handlers
