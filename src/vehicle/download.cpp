#include "vehicle/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ascii_text.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/os_files.hpp"
#include "vehicle/settings.hpp"

namespace vt::vehicle {

bool same_digest(const std::string& a, const std::string& b) {
  return ascii_iequals(a, b);
}

void download_to_file(const std::string& url, const std::string& dest, const DownloadOptions& options) {
  static std::atomic<unsigned> counter{0};
  std::string temp = dest + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    raise(ErrorKind::OS, os_error_text(err, temp));
  }
  crypto::Sha256 sha;
  long long written = 0;
  std::optional<long long> expected_length;
  try {
    http::Request request;
    request.url = url;
    request.headers = options.headers;
    request.connect_timeout = options.connect_timeout;
    request.read_timeout = options.read_timeout;
    request.ca_file = ca_file();
    auto on_headers = [&](long, const http::Headers& headers) {
      for (const auto& [name, value] : headers)
        if (name == "content-length") expected_length = std::stoll(value);
    };
    auto sink = [&](std::string_view block) {
      if (int err = write_all(fd, block)) raise(ErrorKind::OS, os_error_text(err));
      sha.update(block);
      written += static_cast<long long>(block.size());
    };
    http::perform(request, sink, true, on_headers);
    if (::close(fd) != 0) {
      fd = -1;
      raise(ErrorKind::OS, std::string("write failed: ") + std::strerror(errno));
    }
    fd = -1;
    if (expected_length && *expected_length != written)
      raise(ErrorKind::Runtime, "incomplete download: " + std::to_string(written) + " of " +
                                    std::to_string(*expected_length) + " bytes");
    if (options.sha256 && !options.sha256->empty()) {
      std::string got = sha.hex_digest();
      if (!same_digest(got, *options.sha256))
        raise(ErrorKind::Runtime, "SHA-256 mismatch: expected " + *options.sha256 + ", got " + got);
    }
    if (std::rename(temp.c_str(), dest.c_str()) != 0)
      raise(ErrorKind::OS, std::string("rename failed: ") + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace vt::vehicle
