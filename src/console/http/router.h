#pragma once
// The console's route table. A route is a method, a path pattern whose `<name>`
// segments capture one path segment each (`<path:name>` captures the rest of the
// path), the endpoint name that the operator console's allow-list refers to, its
// handler and its request body limit.
//
// Routes are added while the console is built and only read afterwards, so
// matching needs no lock.

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/http/http_message.h"

namespace harbrook::console {

// Request bodies above this many bytes are refused with 413 before any handler.
inline constexpr size_t kDefaultBodyLimit = 131072;

struct RequestContext;
using Handler = std::function<Response(RequestContext&)>;

struct Route {
  std::string method;    // GET, POST, PUT, PATCH or DELETE; GET also answers HEAD
  std::string pattern;   // "/api/symbols/<symbol>/toggle"
  std::string endpoint;  // "toggle"
  Handler handler;
  size_t body_limit = kDefaultBodyLimit;
  // The guard leaves the mutation lock to the handler, which reads the
  // exchange first and takes the lock only to compare and write (the preflight
  // and the enrolment, whose reads take seconds).
  bool handler_takes_mutation_lock = false;
};

struct RouteMatch {
  const Route* route = nullptr;   // null when no route has this method and path
  bool path_known = false;        // some route has this path (405 rather than 404)
  const Route* path_route = nullptr;  // the first route with this path, any method
  std::string allow;              // methods of the routes with this path, for OPTIONS
  std::map<std::string, std::string> params;
};

// True when `path` matches `pattern` in the syntax above.
bool path_matches(const std::string& pattern, const std::string& path);

class Router {
 public:
  void add(Route route);
  void add(std::string method, std::string pattern, std::string endpoint, Handler handler,
           size_t body_limit = kDefaultBodyLimit) {
    add(Route{std::move(method), std::move(pattern), std::move(endpoint), std::move(handler), body_limit});
  }

  RouteMatch match(const std::string& method, const std::string& path) const;
  // The largest body any route accepts (the socket server's read limit).
  size_t max_body_limit() const { return max_body_limit_; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  size_t max_body_limit_ = kDefaultBodyLimit;
};

}  // namespace harbrook::console
