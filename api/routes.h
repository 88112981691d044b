// The route table: method-and-path patterns with one-segment "{name}"
// parameters. A path no pattern matches is answered 404 "404 page not found"
// (plain text); a path that matches under other methods only is answered 405
// with an Allow header naming them. A route registered for GET also answers HEAD.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace tavrin::api {

class Router {
 public:
  // `pattern` is an absolute path whose segments are literal text or "{name}".
  void Handle(std::string method, const std::string& pattern, Handler handler);

  // Every route as "METHOD /pattern", in registration order.
  std::vector<std::string> Patterns() const;

  // Routes the request: runs the matched handler or answers 404/405.
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  static bool match(const Route& route, const std::vector<std::string>& path_segments, Request* req);
  std::vector<Route> routes_;
};

}  // namespace tavrin::api
