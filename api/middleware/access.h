// Who may use the service. The API and the dashboard share one rule:
//
// - The `Host` header must name a loopback address ("localhost", 127.0.0.0/8,
//   "::1") or the address the service was told to listen on. A page of another
//   site that rebinds its own name to 127.0.0.1 sends its own name, and is
//   refused (403). When the service listens on every interface, any IP literal
//   is accepted too: only a name can be rebound.
// - Every request except GET/HEAD /api/v1/health carries the access token, as
//   "Authorization: Bearer <token>" (the command-line client) or as the cookie
//   the dashboard receives when it is opened from the address the service
//   printed ("/?token=<token>"; the answer sets the cookie, HttpOnly and
//   SameSite=Strict, and redirects to "/" so the token leaves the address bar).
//   Without it: 401.
// - A request that changes state (POST, PUT, PATCH, DELETE) and carries a body
//   must declare it "application/json" (415); POST, PUT and PATCH always must.
//   When it has an `Origin` header, the origin must be the service's own (403).
//   Together with the SameSite cookie this keeps other sites' pages from
//   sending the service forms or scripted requests.
#pragma once

#include <string>
#include <vector>

#include "api/http.h"

namespace tavrin::api {

struct AccessPolicy {
  std::string token;               // never empty once serving
  std::string cookie_name;         // per port: services on other ports keep their own cookie
  std::vector<std::string> hosts;  // accepted besides the loopback names (lower case, no port)
  bool any_ip_literal = false;     // listening on every interface
};

// The cookie name for a service listening on `port`.
std::string AccessCookieName(int port);

// Whether `host` (lower case, without port or brackets) is a loopback name.
bool IsLoopbackHost(const std::string& host);

// `policy` must outlive the handler; it is read, never changed, while serving.
Handler Access(const AccessPolicy* policy, Handler next);

}  // namespace tavrin::api
