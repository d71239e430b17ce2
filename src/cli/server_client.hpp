#pragma once
// The client of a running recognition server: its base address from the command's options and
// one JSON request against it (multipart upload, JSON body, or no body).
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"

namespace vt::cli {

// The request itself failed: no connection, the request could not be sent, or the reply's status
// lies outside 200-299. `reason` is the system's text for the failure or the reply's reason
// phrase; `status` (0 without a reply) and `body` belong to a status reply.
class ServerRequestError : public std::runtime_error {
 public:
  explicit ServerRequestError(std::string reason, long status = 0, std::string body = {}, bool timed_out = false);
  const std::string& reason() const noexcept { return reason_; }
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }
  // The connection or the sending of the request took longer than the time-out.
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::string reason_;
  long status_;
  std::string body_;
  bool timed_out_;
};

struct UploadFile {
  std::string field;
  std::string filename;
  std::string content;
  std::string content_type;
};

struct ServerCall {
  std::string url;
  std::string method = "GET";
  json::Json data;                // null, or an object of form fields / JSON members
  std::vector<UploadFile> files;  // any file makes the request a multipart POST
  double timeout = 30;            // bounds connecting and each wait for data
};

// host + ":" + port from the record's `host` and `port` (127.0.0.1 and 8000 when absent, empty
// or zero); the host is used verbatim.
std::string server_address(pybind11::handle args);

// "http://" + server_address(args).
std::string server_base_url(pybind11::handle args);

// One exchange: a multipart POST when there are files, a JSON body when `data` has members and
// the method is exactly POST or PUT, otherwise the method without a body. Returns the reply's
// JSON value. Throws ServerRequestError as above; a failure after the request went out (a broken
// or late reply) and a reply that is not JSON are raised with their own kinds and texts.
json::Json server_api(const ServerCall& call);

// The call that _server_api(url, method, data, files, timeout) describes: `data` a mapping or
// None, `files` a mapping of field names to (file name, bytes, content type) or None.
ServerCall server_call_from_python(pybind11::handle url, pybind11::handle method, pybind11::handle data,
                                   pybind11::handle files, pybind11::handle timeout);

// The reply's `detail` as text for an error line: the text itself, other values as JSON; empty
// when the body has none.
std::string error_detail(const std::string& body);

}  // namespace vt::cli
