// Who may use the service: the access layer's accept/refuse decisions, and the
// same rule over HTTP for the dashboard's cookie hand-over.
#include <gtest/gtest.h>

#include "api/middleware/access.h"
#include "api/service_fixture.h"

namespace tavrin::api {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Case {
  const char* name;
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int want;  // 0: passed on to the routes
};

// Runs the request through the access layer; 0 when it reached the routes.
int decide(const AccessPolicy& policy, const Case& c) {
  Request req;
  req.method = c.method;
  const auto q = c.path.find('?');
  req.path = c.path.substr(0, q);
  if (q != std::string::npos) {
    const std::string query = c.path.substr(q + 1);
    const auto eq = query.find('=');
    req.query[query.substr(0, eq)] = query.substr(eq + 1);
  }
  req.headers = c.headers;
  req.body = c.body;
  Response res;
  bool reached = false;
  Access(&policy, [&](Request&, Response&) { reached = true; })(req, res);
  return reached ? 0 : res.status;
}

TEST(Access, AcceptsAndRefusesRequests) {
  AccessPolicy loopback{kToken, AccessCookieName(8080), {}, false};
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string cookie = "other=1; tavrin_token_8080=" + std::string(kToken);
  using H = std::map<std::string, std::string>;
  const H ok = {{"host", "127.0.0.1:8080"}, {"authorization", bearer}};
  auto with = [&](H extra) {
    H h = ok;
    for (auto& [k, v] : extra) h[k] = v;
    return h;
  };
  const Case cases[] = {
      {"health needs no token", "GET", "/api/v1/health", {{"host", "127.0.0.1:8080"}}, "", 0},
      {"health HEAD needs no token", "HEAD", "/api/v1/health", {{"host", "localhost"}}, "", 0},
      {"health still checks the host", "GET", "/api/v1/health", {{"host", "evil.example:8080"}}, "", 403},
      {"no token", "GET", "/api/v1/projects", {{"host", "127.0.0.1:8080"}}, "", 401},
      {"wrong token", "GET", "/api/v1/projects", with({{"authorization", "Bearer x" + std::string(kToken).substr(1)}}), "", 401},
      {"empty bearer", "GET", "/api/v1/projects", with({{"authorization", "Bearer "}}), "", 401},
      {"bearer", "GET", "/api/v1/projects", ok, "", 0},
      {"bearer, any case", "GET", "/api/v1/projects", with({{"authorization", "bearer " + std::string(kToken)}}), "", 0},
      {"cookie", "GET", "/api/v1/projects", {{"host", "127.0.0.1:8080"}, {"cookie", cookie}}, "", 0},
      {"cookie of another port", "GET", "/api/v1/projects",
       {{"host", "127.0.0.1:8080"}, {"cookie", "tavrin_token_9090=" + std::string(kToken)}}, "", 401},
      {"token in the query of an API path", "GET", "/api/v1/projects?token=" + std::string(kToken),
       {{"host", "127.0.0.1:8080"}}, "", 401},
      {"dashboard page without token", "GET", "/", {{"host", "127.0.0.1:8080"}}, "", 401},
      {"dashboard asset with cookie", "GET", "/app.js", {{"host", "127.0.0.1:8080"}, {"cookie", cookie}}, "", 0},
      {"printed address, right token", "GET", "/?token=" + std::string(kToken), {{"host", "127.0.0.1:8080"}}, "", 303},
      {"printed address, wrong token", "GET", "/?token=nope", {{"host", "127.0.0.1:8080"}}, "", 401},
      {"localhost", "GET", "/api/v1/projects", with({{"host", "LOCALHOST:8080"}}), "", 0},
      {"127.0.0.0/8", "GET", "/api/v1/projects", with({{"host", "127.1.2.3:8080"}}), "", 0},
      {"IPv6 loopback", "GET", "/api/v1/projects", with({{"host", "[::1]:8080"}}), "", 0},
      {"rebound name", "GET", "/api/v1/projects", with({{"host", "evil.example:8080"}}), "", 403},
      {"name that starts like loopback", "GET", "/api/v1/projects", with({{"host", "127.0.0.1.evil.example"}}), "", 403},
      {"localhost subdomain trick", "GET", "/api/v1/projects", with({{"host", "localhost.evil.example"}}), "", 403},
      {"LAN address not configured", "GET", "/api/v1/projects", with({{"host", "192.168.1.5:8080"}}), "", 403},
      {"no host", "GET", "/api/v1/projects", {{"authorization", bearer}}, "", 403},
      {"JSON post", "POST", "/api/v1/projects", with({{"content-type", "application/json"}}), "{}", 0},
      {"JSON post with charset", "POST", "/api/v1/projects", with({{"content-type", "Application/JSON; charset=utf-8"}}),
       "{}", 0},
      {"form post", "POST", "/api/v1/projects", with({{"content-type", "application/x-www-form-urlencoded"}}), "a=b",
       415},
      {"text post", "POST", "/api/v1/projects", with({{"content-type", "text/plain"}}), "{}", 415},
      {"post without type or body", "POST", "/api/v1/projects/x/preflight", ok, "", 415},
      {"patch without type", "PATCH", "/api/v1/migrations/x", ok, "{\"action\":\"pause\"}", 415},
      {"delete without body", "DELETE", "/api/v1/projects/x", ok, "", 0},
      {"delete with a text body", "DELETE", "/api/v1/projects/x", with({{"content-type", "text/plain"}}), "x", 415},
      {"same origin", "POST", "/api/v1/projects",
       with({{"content-type", "application/json"}, {"origin", "http://127.0.0.1:8080"}}), "{}", 0},
      {"other origin", "POST", "/api/v1/projects",
       with({{"content-type", "application/json"}, {"origin", "http://evil.example"}}), "{}", 403},
      {"other port is another origin", "DELETE", "/api/v1/projects/x", with({{"origin", "http://127.0.0.1:9999"}}), "",
       403},
      {"null origin", "POST", "/api/v1/projects", with({{"content-type", "application/json"}, {"origin", "null"}}), "{}",
       403},
      {"origin on a read is not checked", "GET", "/api/v1/projects", with({{"origin", "http://evil.example"}}), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(loopback, c), c.want);
  }

  // Listening on a named address accepts that name; on every interface, any
  // IP literal (only names can be rebound), never another name.
  const AccessPolicy named{kToken, AccessCookieName(8080), {"db-box.lan"}, false};
  const AccessPolicy wildcard{kToken, AccessCookieName(8080), {}, true};
  const Case remote[] = {
      {"configured name", "GET", "/api/v1/projects", with({{"host", "DB-Box.lan:8080"}}), "", 0},
      {"LAN address", "GET", "/api/v1/projects", with({{"host", "192.168.1.5:8080"}}), "", 0},
      {"IPv6 address", "GET", "/api/v1/projects", with({{"host", "[fe80::1]:8080"}}), "", 0},
      {"another name", "GET", "/api/v1/projects", with({{"host", "evil.example"}}), "", 403},
  };
  EXPECT_EQ(decide(named, remote[0]), 0);
  EXPECT_EQ(decide(named, remote[1]), 403);
  EXPECT_EQ(decide(named, remote[3]), 403);
  EXPECT_EQ(decide(wildcard, remote[0]), 403);
  EXPECT_EQ(decide(wildcard, remote[1]), 0);
  EXPECT_EQ(decide(wildcard, remote[2]), 0);
  EXPECT_EQ(decide(wildcard, remote[3]), 403);
  // Remote or not, the token stays required.
  EXPECT_EQ(decide(wildcard, {"no token", "GET", "/api/v1/projects", {{"host", "192.168.1.5:8080"}}, "", 401}), 401);
}

using testing::ServiceTest;

// Over HTTP: the printed address trades the token for a cookie, which then
// opens the API as the bearer header does.
TEST_F(ServiceTest, PrintedAddressSetsTheCookie) {
  httplib::Client browser("127.0.0.1", port_);
  auto r = browser.Get("/?token=" + token_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  const std::string set_cookie = r->get_header_value("Set-Cookie");
  EXPECT_EQ(set_cookie, AccessCookieName(port_) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");

  r = browser.Get("/api/v1/projects");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
  EXPECT_NE(r->body.find("missing or invalid access token"), std::string::npos);

  r = browser.Get("/api/v1/projects", {{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A refused request is logged like any other.
  EXPECT_EQ(testing::Attr(log_.Records("http.request")[1], "status"), "401");
}

}  // namespace
}  // namespace tavrin::api
