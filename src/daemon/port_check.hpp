#pragma once
// Whether a server could bind a TCP port.
#include <string>

namespace vt::daemon {

// True when a socket already holds the port on the host's address (every address for a
// wildcard host), found by trying to bind it the way a server does (address reuse on, so that
// connections still closing from an earlier server do not count). A host that does not resolve
// or is no address of this machine, or a port outside 1..65535, counts as not in use: the
// server's own bind then reports the problem.
bool port_in_use(const std::string& host, long port);

}  // namespace vt::daemon
