#include "console/http/router.h"

#include <stdexcept>

namespace harbrook::console {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with '/'
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool match_pattern(const std::string& pattern, const std::string& path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> want = split_path(pattern);
  std::vector<std::string> have = split_path(path);
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& part = want[i];
    bool capture = part.size() > 2 && part.front() == '<' && part.back() == '>';
    if (capture && part.rfind("<path:", 0) == 0) {
      // The rest of the path, at least one character.
      std::string rest;
      for (size_t j = i; j < have.size(); ++j) rest += (j > i ? "/" : "") + have[j];
      if (rest.empty() || i >= have.size()) return false;
      found[part.substr(6, part.size() - 7)] = rest;
      params = std::move(found);
      return true;
    }
    if (i >= have.size()) return false;
    if (capture) {
      if (have[i].empty()) return false;
      found[part.substr(1, part.size() - 2)] = have[i];
    } else if (part != have[i]) {
      return false;
    }
  }
  if (want.size() != have.size()) return false;
  params = std::move(found);
  return true;
}

}  // namespace

bool path_matches(const std::string& pattern, const std::string& path) {
  std::map<std::string, std::string> params;
  return match_pattern(pattern, path, params);
}

void Router::add(Route route) {
  if (route.pattern.empty() || route.pattern[0] != '/') throw std::logic_error("route pattern must begin with /");
  if (route.body_limit > max_body_limit_) max_body_limit_ = route.body_limit;
  routes_.push_back(std::move(route));
}

RouteMatch Router::match(const std::string& method, const std::string& path) const {
  RouteMatch result;
  const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
  for (const Route& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(route.pattern, path, params)) continue;
    if (!result.path_known) {
      result.params = params;
      result.path_route = &route;
    }
    result.path_known = true;
    result.allow += (result.allow.empty() ? "" : ", ") + route.method;
    if (!result.route && route.method == wanted) {
      result.route = &route;
      result.params = std::move(params);
    }
  }
  return result;
}

}  // namespace harbrook::console
