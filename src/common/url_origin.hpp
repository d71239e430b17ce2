#pragma once
// Origins of HTTP(S) addresses: scheme, host and port, as redirect rules compare them.
#include <optional>
#include <string>

namespace vt::http {

// The address that `location` (absolute, or relative to `from`) names, when it has the same
// scheme, host and port as `from` (a missing port counts as the scheme's default); nothing when
// the origin differs or either address cannot be read.
std::optional<std::string> same_origin_target(const std::string& from, const std::string& location);

}  // namespace vt::http
