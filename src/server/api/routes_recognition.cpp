// Recognition routes: upload, base64, raw body, URL and batch, with and without vehicle attributes.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> anpr_file(Call&) { co_return not_implemented(); }

Task<Reply> anpr_base64(Call&) { co_return not_implemented(); }

Task<Reply> anpr_binary(Call&) { co_return not_implemented(); }

Task<Reply> anpr_url(Call&) { co_return not_implemented(); }

Task<Reply> anpr_batch(Call&) { co_return not_implemented(); }

Task<Reply> anpr_mmc_file(Call&) { co_return not_implemented(); }

Task<Reply> anpr_mmc_base64(Call&) { co_return not_implemented(); }

Task<Reply> anpr_mmc_binary(Call&) { co_return not_implemented(); }

Task<Reply> anpr_mmc_url(Call&) { co_return not_implemented(); }

Task<Reply> anpr_mmc_batch(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
