#pragma once
// The configuration as GET /api/config shows it: every value whose key names a secret ("key",
// "secret", "token", "password" or "signature" anywhere in the lower-cased name), at any depth
// and inside lists too, replaced by "***". The record given is not changed.
#include "common/json_text.hpp"

namespace vt::api {

vt::json::Json masked_config(const vt::json::Json& config);

}  // namespace vt::api
