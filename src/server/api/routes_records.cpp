// Records: statistics, history, search, detail, deletion and export.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> stats(Call&) { co_return not_implemented(); }

Task<Reply> stats_chart(Call&) { co_return not_implemented(); }

Task<Reply> history(Call&) { co_return not_implemented(); }

Task<Reply> history_search(Call&) { co_return not_implemented(); }

Task<Reply> history_export(Call&) { co_return not_implemented(); }

Task<Reply> history_detail(Call&) { co_return not_implemented(); }

Task<Reply> history_delete(Call&) { co_return not_implemented(); }

Task<Reply> history_batch_delete(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
