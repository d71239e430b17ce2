/*
 * Builds a fixed 501 reply at once, without a Call or Task.
 */
#include "server/api/handlers.hpp"

namespace vt::api::handlers {

Reply not_implemented() { return detail_reply(501, "Not implemented"); }

}  // namespace vt::api::handlers
