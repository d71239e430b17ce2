#include "server/api/request_json.hpp"

#include "common/errors.hpp"
#include "common/py_json.hpp"
#include "common/py_values.hpp"
#include "server/api/inputs.hpp"
#include "server/api/loop.hpp"

namespace vt::api {
namespace {

constexpr size_t kDecodeOnLoopBytes = 256 * 1024;

}  // namespace

Task<Json> request_json(const Request& request) {
  // A text that holds a lone surrogate is one that Python reads but no reply or record can carry:
  // the client is told so (400), as with any other request it cannot make, not answered 500.
  auto decode = [&] {
    try {
      return vt::json::parse_utf8_as_python(request.body);
    } catch (const vt::Error& e) {
      throw BadRequest(e.text());
    }
  };
  if (request.body.size() <= kDecodeOnLoopBytes) co_return decode();
  co_return co_await off_loop_result(decode);
}

Json body_member(const Json& body, const char* key) {
  if (!body.is_object())
    vt::raise(vt::ErrorKind::Type, std::string("'") + vt::json::python_type_name(body) + "' object has no attribute 'get'");
  auto it = body.find(key);
  return it == body.end() ? Json(nullptr) : *it;
}

}  // namespace vt::api
