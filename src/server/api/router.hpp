#pragma once
// Matches a request's method and decoded path against the routes in registration order: the
// first route whose path and method match handles the request.
#include <string>
#include <string_view>
#include <vector>

#include "server/api/route_spec.hpp"

namespace vt::api {

class Router {
 public:
  enum class Outcome { Found, MethodNotAllowed, NotFound };

  struct Match {
    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;
    std::vector<std::string> path_values;  // the {name} segments, in path order
    std::vector<std::string> allowed;      // methods the path has (for 405)
  };

  Router() = default;
  explicit Router(std::vector<Route> routes);

  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

  Match match(std::string_view method, std::string_view path) const;
  // True when some route has this path, whatever its method.
  bool has_path(std::string_view path) const;

 private:
  struct Segment {
    std::string text;
    bool parameter;
  };
  struct Pattern {
    std::vector<Segment> segments;
  };

  static bool match_path(const Pattern& pattern, const std::vector<std::string_view>& parts,
                         std::vector<std::string>* values);

  std::vector<Route> routes_;
  std::vector<Pattern> patterns_;
};

// Splits a path "/a/b" into its segments ("a", "b"); "/" has none.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace vt::api
