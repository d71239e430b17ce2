/*
 * Tests whether a port can be listened on by binding and listening for a moment on each resolved
 * address in turn, until one succeeds.
 */
#include "daemon/port_check.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::daemon {

ListenProbe probe_listen(const std::string& host, long port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found)) {
    // For EAI_SYSTEM the real reason is in errno, not in the status.
    return {ListenProbe::Outcome::Failed, status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status)};
  }
  bool in_use = false;
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // With address reuse on, Linux can let bind succeed beside a socket that is bound but not yet
    // listening, so listen is tried as well.
    const bool listening = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    // Saved before close, which may overwrite errno.
    if (!listening) last_error = errno;
    ::close(fd);
    if (listening) {
      ::freeaddrinfo(found);
      return {ListenProbe::Outcome::Free, {}};
    }
    // Remembered across addresses: EADDRINUSE on the first and EADDRNOTAVAIL on the second still
    // gives InUse.
    in_use = in_use || last_error == EADDRINUSE;
  }
  ::freeaddrinfo(found);
  if (in_use) return {ListenProbe::Outcome::InUse, {}};
  return {ListenProbe::Outcome::Failed, std::strerror(last_error)};
}

}  // namespace vt::daemon
