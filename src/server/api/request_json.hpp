#pragma once
// The JSON bodies that handlers read themselves (no declared record), as Python web handlers
// read them with `await request.json()` and test them with `if not value`.
#include "server/api/http_message.hpp"
#include "server/api/task.hpp"

namespace vt::api {

// The request body decoded as Python's json.loads decodes it; a body that is not JSON raises
// Python's json.JSONDecodeError (pybind11::error_already_set), and one whose texts hold a lone
// surrogate, which no reply or record can carry, BadRequest (answered 400) with the text of
// Python's UnicodeEncodeError for it (see parse_utf8_as_python). Large bodies are decoded off the
// event loop.
Task<Json> request_json(const Request& request);

// obj.get(key) of a body that must be an object: null when absent. Any other body raises
// vt::Error with the text Python gives for calling get on a list or a text.
Json body_member(const Json& body, const char* key);

}  // namespace vt::api
