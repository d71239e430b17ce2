// Vehicle-attribute status and back-end switch.
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Task<Reply> mmc_status(Call&) { co_return not_implemented(); }

Task<Reply> set_mmc_backend(Call&) { co_return not_implemented(); }

}  // namespace vt::api::handlers
