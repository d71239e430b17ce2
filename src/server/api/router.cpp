/*
 * Compares request paths with route paths segment by segment. add() splits a route's path once and
 * stores the pattern at the same index as the route, which match() relies on to get from one to
 * the other. Routes that fit the path but not the method supply the methods for a 405 reply.
 */
#include "server/api/router.hpp"

#include <algorithm>

namespace vt::api {

// The parts are views into `path`, which must outlive them. Empty segments are kept: "/a/" gives
// "a" and an empty part, so it differs from "/a".
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path == "/") return parts;
  if (path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

Router::Router(std::vector<Route> routes) {
  for (auto& route : routes) add(std::move(route));
}

void Router::add(Route route) {
  Pattern pattern;
  for (std::string_view part : path_segments(route.path)) {
    // The size test leaves "{}", which has no name, as fixed text.
    const bool parameter = part.size() > 2 && part.front() == '{' && part.back() == '}';
    pattern.segments.push_back({std::string(parameter ? part.substr(1, part.size() - 2) : part), parameter});
  }
  routes_.push_back(std::move(route));
  patterns_.push_back(std::move(pattern));
}

bool Router::match_path(const Pattern& pattern, const std::vector<std::string_view>& parts,
                        std::vector<std::string>* values) {
  if (pattern.segments.size() != parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = pattern.segments[i];
    if (segment.parameter ? parts[i].empty() : segment.text != parts[i]) return false;
  }
  if (values) {
    values->clear();
    for (size_t i = 0; i < parts.size(); ++i)
      if (pattern.segments[i].parameter) values->emplace_back(parts[i]);
  }
  return true;
}

// The route in the result points into routes_, so a later add() may invalidate it.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  if (path.empty() || path.front() != '/') return result;  // "*" and other non-path targets
  const auto parts = path_segments(path);
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].method == method) {
      if (match_path(patterns_[i], parts, &result.path_values)) {
        result.outcome = Outcome::Found;
        result.route = &routes_[i];
        // Drops methods gathered on the way: DELETE /api/history/5 first passes the GET route of
        // that path.
        result.allowed.clear();
        return result;
      }
    } else if (match_path(patterns_[i], parts, nullptr)) {
      result.outcome = Outcome::MethodNotAllowed;
      if (std::find(result.allowed.begin(), result.allowed.end(), routes_[i].method) == result.allowed.end())
        result.allowed.push_back(routes_[i].method);
    }
  }
  result.path_values.clear();
  return result;
}

bool Router::has_path(std::string_view path) const {
  if (path.empty() || path.front() != '/') return false;
  const auto parts = path_segments(path);
  for (const auto& pattern : patterns_)
    if (match_path(pattern, parts, nullptr)) return true;
  return false;
}

}  // namespace vt::api
