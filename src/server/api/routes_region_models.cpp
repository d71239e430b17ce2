// Region and model settings: the region table, the server's default region, model changes.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> regions(Call&) { co_return not_implemented(); }

Task<Reply> get_region(Call&) { co_return not_implemented(); }

Task<Reply> set_region(Call&) { co_return not_implemented(); }

Task<Reply> change_models(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
