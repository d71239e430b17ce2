// Worker pool, on-demand health check and the masked configuration.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> get_threads(Call&) { co_return not_implemented(); }

Task<Reply> set_threads(Call&) { co_return not_implemented(); }

Task<Reply> health_check(Call&) { co_return not_implemented(); }

Task<Reply> get_config(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
