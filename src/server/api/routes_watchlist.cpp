// Watch list and alerts.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> watchlist_list(Call&) { co_return not_implemented(); }

Task<Reply> watchlist_add(Call&) { co_return not_implemented(); }

Task<Reply> watchlist_remove(Call&) { co_return not_implemented(); }

Task<Reply> alerts_list(Call&) { co_return not_implemented(); }

Task<Reply> alerts_count(Call&) { co_return not_implemented(); }

Task<Reply> alerts_mark_read(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
