#include "api/routes.h"

#include <algorithm>
#include <set>

#include "core/strings.h"

namespace tavrin::api {

namespace {

// "/api/v1/projects/x" -> {"api", "v1", "projects", "x"}; "/a/" -> {"a", ""}.
std::vector<std::string> splitPath(const std::string& path) {
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return Split(p, "/");
}

bool isParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::Handle(std::string method, const std::string& pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const auto& route : routes_) out.push_back(route.method + " /" + Join(route.segments, "/"));
  return out;
}

bool Router::match(const Route& route, const std::vector<std::string>& path_segments, Request* req) {
  if (route.segments.size() != path_segments.size()) return false;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const auto& want = route.segments[i];
    const auto& got = path_segments[i];
    if (isParam(want)) {
      if (got.empty()) return false;
    } else if (want != got) {
      return false;
    }
  }
  if (req) {
    for (size_t i = 0; i < route.segments.size(); ++i)
      if (isParam(route.segments[i]))
        req->path_params[route.segments[i].substr(1, route.segments[i].size() - 2)] = path_segments[i];
  }
  return true;
}

void Router::Serve(Request& req, Response& res) const {
  const auto segments = splitPath(req.path);
  const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
  for (const auto& route : routes_) {
    if (route.method == method && match(route, segments, &req)) {
      route.handler(req, res);
      return;
    }
  }
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    if (match(route, segments, nullptr)) {
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
    }
  }
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  if (allowed.empty()) {
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  std::vector<std::string> methods(allowed.begin(), allowed.end());
  res.SetHeader("Allow", Join(methods, ", "));
  res.status = 405;
  res.body = "Method Not Allowed\n";
}

}  // namespace tavrin::api
