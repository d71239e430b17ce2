#pragma once
// Whether a server of this system runs on an address: the test behind the status and behind a
// start's refusal.
#include <optional>
#include <string>

namespace vt::daemon {

// The process serving `port` of `host` as a server of this system: the port's owner, or
// `recorded` (the pid file's process) when the owner cannot be told, while that process is alive
// and the port answers the health query as a server of this system. Nothing otherwise.
std::optional<long> running_server(const std::string& host, long port, std::optional<long> recorded = std::nullopt);

}  // namespace vt::daemon
