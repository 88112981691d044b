#include "api/middleware/access.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/strings.h"

namespace tavrin::api {

namespace {

constexpr std::string_view kHealthPath = "/api/v1/health";

// "127.0.0.1:8080" -> "127.0.0.1"; "[::1]:8080" -> "::1"; "Localhost" -> "localhost".
std::string hostName(std::string_view host_header) {
  std::string_view h = TrimSpace(host_header);
  if (!h.empty() && h.front() == '[') {
    // In "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    // Without a closing bracket, the rest of the text is taken.
    const auto close = h.find(']');
    return ToLower(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  const auto colon = h.find(':');
  // A second colon means an unbracketed IPv6 literal: no port to strip.
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos) h = h.substr(0, colon);
  return ToLower(h);
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool hostAllowed(const AccessPolicy& policy, const std::string& host) {
  // A missing Host header arrives here as an empty text and is refused.
  if (host.empty()) return false;
  if (IsLoopbackHost(host)) return true;
  for (const auto& h : policy.hosts)
    if (h == host) return true;
  return policy.any_ip_literal && isIpLiteral(host);
}

// Compares in time independent of where the texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // Only texts of equal length reach the loop. An empty text never matches, so a request without a
  // token fails even if the policy's token were empty.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string header(const Request& req, const std::string& name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string() : it->second;
}

// The value of cookie `name` in a "Cookie: a=1; b=2" header, or "".
std::string cookieValue(const std::string& cookies, const std::string& name) {
  for (const auto& part : Split(cookies, ";")) {
    std::string_view p = TrimSpace(part);
    const auto eq = p.find('=');
    // Splits at the first "=", so a value may itself contain "=". The first cookie of that name
    // wins.
    if (eq != std::string_view::npos && p.substr(0, eq) == name) return std::string(p.substr(eq + 1));
  }
  return {};
}

std::string presentedToken(const Request& req, const AccessPolicy& policy) {
  const std::string auth = header(req, "authorization");
  // "bearer " is seven characters, so something must follow it. Such a header takes precedence: if
  // its token is wrong, the cookie is not tried.
  if (auth.size() > 7 && ToLower(auth.substr(0, 7)) == "bearer ") return std::string(TrimSpace(auth.substr(7)));
  return cookieValue(header(req, "cookie"), policy.cookie_name);
}

bool isApi(const Request& req) { return req.path.starts_with("/api/"); }

void refuse(const Request& req, Response& res, int status, const std::string& message) {
  if (isApi(req)) {
    writeRefusal(res, status, message);
  } else {
    // A person in a browser reads this.
    res.status = status;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.body = message + "\n";
  }
  res.SetHeader("Cache-Control", "no-store");
}

constexpr const char* kNoToken =
    "missing or invalid access token: open the dashboard from the address tavrin server printed, or send the token "
    "from the file beside its state as \"Authorization: Bearer <token>\"";

}  // namespace

std::string AccessCookieName(int port) { return "tavrin_token_" + std::to_string(port); }

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Comparing the binary form accepts every spelling of the address, such as "0:0:0:0:0:0:0:1".
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 && std::memcmp(buf, kLoopback6, 16) == 0;
}

Handler Access(const AccessPolicy* policy, Handler next) {
  // The returned handler owns `next` but keeps only the pointer to the policy.
  return [policy, next = std::move(next)](Request& req, Response& res) {
    const std::string host = hostName(header(req, "host"));
    if (!hostAllowed(*policy, host)) return refuse(req, res, 403, "host " + Quote(host) + " is not allowed");

    const bool read_only = req.method == "GET" || req.method == "HEAD";
    // Health needs no token, but comes after the host check and is still refused for a foreign
    // host name.
    if (read_only && req.path == kHealthPath) return next(req, res);

    // Opening the printed address: trade the token in the URL for the cookie.
    if (read_only && req.path == "/" && req.query.contains("token")) {
      if (!sameSecret(req.query.at("token"), policy->token)) return refuse(req, res, 401, kNoToken);
      res.status = 303;
      res.SetHeader("Location", "/");
      res.SetHeader("Set-Cookie", policy->cookie_name + "=" + policy->token + "; Path=/; HttpOnly; SameSite=Strict");
      res.SetHeader("Cache-Control", "no-store");
      res.SetHeader("Referrer-Policy", "no-referrer");
      return;
    }
    if (!sameSecret(presentedToken(req, *policy), policy->token)) {
      refuse(req, res, 401, kNoToken);
      if (isApi(req)) res.SetHeader("WWW-Authenticate", "Bearer");
      return;
    }

    if (!read_only && req.method != "OPTIONS") {
      // "Application/JSON; charset=utf-8" becomes "application/json". front() relies on Split
      // giving at least one part, even for a missing header.
      const std::string type = ToLower(TrimSpace(Split(header(req, "content-type"), ";").front()));
      // A DELETE with neither body nor content type is the one case let through without a type.
      const bool needs_json = req.method != "DELETE" || !req.body.empty() || !type.empty();
      if (needs_json && type != "application/json")
        return refuse(req, res, 415, "content type must be application/json");
      if (auto origin = req.headers.find("origin"); origin != req.headers.end()) {
        if (ToLower(origin->second) != "http://" + ToLower(TrimSpace(header(req, "host"))))
          return refuse(req, res, 403, "cross-origin request refused");
      }
    }
    next(req, res);
  };
}

}  // namespace tavrin::api
