#pragma once
// The two layers around every route: the cross-origin layer (inner) and the pretty-printing
// layer PrettyJSONMiddleware (outer).
#include <functional>
#include <string>
#include <vector>

#include "server/api/http_message.hpp"

namespace vt::api {

using CallNext = std::function<Task<Reply>()>;

struct CrossOriginSettings {
  std::vector<std::string> allow_origins;  // "*": any origin
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;  // "*": any header
  std::vector<std::string> expose_headers;
  int max_age = 600;
};

// Answers preflight requests itself and adds the cross-origin headers to the replies of
// requests that carry an Origin header, as the cross-origin layer of Python web frameworks does.
class CrossOriginLayer {
 public:
  explicit CrossOriginLayer(CrossOriginSettings settings);
  Task<Reply> dispatch(Request& request, const CallNext& call_next) const;
  // The headers of a simple cross-origin reply, added when the request carries an Origin.
  void add_headers(const Request& request, Reply& reply) const;

 private:
  bool origin_allowed(const std::string& origin) const;
  Reply preflight(const Request& request) const;

  CrossOriginSettings settings_;
  bool any_origin_ = false;
  bool any_header_ = false;
};

// Re-indents JSON replies (two spaces, non-ASCII text as itself) unless the query parameter
// `pretty` is exactly "false". Other replies pass untouched and unbuffered.
class PrettyJSONMiddleware {
 public:
  Task<Reply> dispatch(Request& request, const CallNext& call_next) const;
  // The same on a reply already made (the request is only read for `pretty`).
  static void apply(const Request& request, Reply& response);
};

}  // namespace vt::api
