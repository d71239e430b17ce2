/*
 * Carries one exchange with a recognition server. Command options give the base address;
 * server_api turns a ServerCall into an http::Request whose body is multipart, JSON or absent, and
 * parses the reply's body as JSON. Failures split by moment: a status reply or a request that did
 * not go out becomes ServerRequestError, while a later failure keeps its own type. error_detail
 * digs the server's explanation out of an error's body.
 */
#include "cli/server_client.hpp"

#include "cli/py_util.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "common/multipart.hpp"
#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "common/py_text.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

constexpr const char* kBoundaryPrefix = "----Boundary";

std::string error_text(const std::string& reason, long status) {
  if (status == 0) return reason;
  return "HTTP " + std::to_string(status) + ": " + reason;
}

// Null and {} both count as no data, so neither adds form fields or a JSON body.
bool has_members(const json::Json& data) { return data.is_object() && !data.empty(); }

void multipart_request(const ServerCall& call, http::Request& request) {
  std::vector<std::string> values;  // the fields' text forms, alive while the body is written
  if (has_members(call.data)) {
    values.reserve(call.data.size());
    for (const auto& [name, value] : call.data.items()) values.push_back(py_str(value));
  }
  std::vector<http::FormPart> parts;
  for (const auto& file : call.files) parts.push_back({file.field, file.filename, file.content_type, file.content});
  size_t index = 0;
  // Files come first, then the fields. values was filled in the same iteration order, so index
  // pairs each name with its own text.
  if (has_members(call.data))
    for (const auto& [name, value] : call.data.items()) parts.push_back({name, std::nullopt, std::nullopt, values[index++]});
  // One boundary serves both the body and the header; a receiver could not split the parts if they
  // differed.
  const std::string boundary = http::multipart_boundary(kBoundaryPrefix);
  request.method = "POST";
  request.body = http::multipart_body(boundary, parts);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
}

}  // namespace

// The base class is initialised before the members, so error_text reads reason before it is moved
// from. Status 404 with "Not Found" gives what() "HTTP 404: Not Found"; status 0 leaves the reason
// alone.
ServerRequestError::ServerRequestError(std::string reason, long status, std::string body, bool timed_out)
    : std::runtime_error(error_text(reason, status)),
      reason_(std::move(reason)),
      status_(status),
      body_(std::move(body)),
      timed_out_(timed_out) {}

std::string server_address(py::handle args) {
  py::object host = attr_or(args, "host", py::none());
  py::object port = attr_or(args, "port", py::none());
  const std::string host_text = !host.is_none() && py_args::truth(host) ? py_args::text(host) : "127.0.0.1";
  const std::string port_text = !port.is_none() && py_args::truth(port) ? py_args::text(port) : "8000";
  return host_text + ":" + port_text;
}

std::string server_base_url(py::handle args) { return "http://" + server_address(args); }

json::Json server_api(const ServerCall& call) {
  http::Request request;
  request.url = call.url;
  request.connect_timeout = call.timeout;
  request.read_timeout = call.timeout;
  request.bypass_proxy = true;  // the user names the server's host
  // Files decide first: with one present, call.method is ignored and data travels as form fields.
  if (!call.files.empty()) {
    multipart_request(call, request);
  } else if (has_members(call.data) && (call.method == "POST" || call.method == "PUT")) {
    request.method = call.method;
    request.body = json::dumps(call.data);
    request.headers.emplace_back("Content-Type", "application/json");
  } else {
    request.method = call.method;
  }

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::Error& e) {
    if (e.status() != 0) throw ServerRequestError(e.reason(), e.status(), e.body());
    // Status 0 is what the detect command reports as an unreachable server, so only a request that
    // did not go out takes this form; anything later is rethrown as it is.
    if (!e.request_sent()) throw ServerRequestError(e.reason(), 0, {}, e.kind() == ErrorKind::Timeout);
    throw;
  }
  return json::parse_as_python(response.body);
}

ServerCall server_call_from_python(py::handle url, py::handle method, py::handle data, py::handle files,
                                   py::handle timeout) {
  ServerCall call;
  call.url = py_args::text(url);
  call.method = py_args::text(method);
  call.timeout = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(timeout)));
  if (!data.is_none() && py_args::truth(data)) call.data = json::from_python(py::dict(py::reinterpret_borrow<py::object>(data)));
  if (!files.is_none()) {
    for (auto [field, triple] : py::dict(py::reinterpret_borrow<py::object>(files))) {
      py::tuple parts = py::tuple(py::reinterpret_borrow<py::object>(triple));
      if (parts.size() != 3) throw py::value_error("a file is (file name, content bytes, content type)");
      // Needed because the cast to std::string below would also take a str and encode it as UTF-8.
      if (!py::isinstance<py::bytes>(parts[1]))
        throw py::type_error("file content must be bytes, not " + py::str(py::type::of(parts[1]).attr("__name__")).cast<std::string>());
      call.files.push_back({py_args::text(field), py_args::text(parts[0]), parts[1].cast<std::string>(), py_args::text(parts[2])});
    }
  }
  return call;
}

std::string error_detail(const std::string& body) {
  json::Json reply;
  try {
    reply = json::parse(body);
  } catch (const vt::Error&) {
    // A body that is not JSON, such as an HTML error page, has no detail to show; the empty text
    // lets the caller fall back on the reason.
    return "";
  }
  if (!reply.is_object()) return "";
  auto detail = reply.find("detail");
  if (detail == reply.end() || detail->is_null()) return "";
  return detail->is_string() ? detail->get<std::string>() : json::dumps(*detail);
}

}  // namespace vt::cli
