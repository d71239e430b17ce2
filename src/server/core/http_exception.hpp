#pragma once
// An HTTP error reply raised by the core (Python: HTTPException(status_code, detail)); the HTTP
// application answers it with that status and {"detail": detail}.
#include <stdexcept>
#include <string>

namespace vt::server {

class HttpException : public std::runtime_error {
 public:
  HttpException(int status_code, std::string detail)
      : std::runtime_error(std::to_string(status_code) + ": " + detail),
        status_code_(status_code),
        detail_(std::move(detail)) {}
  int status_code() const noexcept { return status_code_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  int status_code_;
  std::string detail_;
};

}  // namespace vt::server
