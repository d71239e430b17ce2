#pragma once
// Whether a server could listen on a TCP port of a host.
#include <string>

namespace vt::daemon {

struct ListenProbe {
  enum class Outcome { Free, InUse, Failed } outcome;
  std::string error;  // Failed: why the address cannot be listened on
};

// Opens a listening socket on the host's addresses and the port the way the server does (the
// host resolved for listening, an empty host meaning every address; address reuse on, so that
// connections still closing from an earlier server do not count; the first address that takes
// it wins) and closes it again. InUse when no address took it and another socket holds the port
// on one of them; Failed, with the reason, when the host does not resolve or none of its addresses
// can be listened on. `port` must be from 1 to 65535.
ListenProbe probe_listen(const std::string& host, long port);

}  // namespace vt::daemon
