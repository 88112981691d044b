/*
 * Turns an embedded file into a handler that sets the ETag and caching headers first, then answers
 * 304 if If-None-Match names the current ETag, or 200 with the file's bytes. HTML files also get
 * framing, referrer and content policies.
 */
#include "api/handlers/dashboard.h"

#include <string>

namespace tavrin::api {

namespace {

// Whether an If-None-Match header names `etag` (a list, or "*").
bool matches(const std::string& if_none_match, const std::string& etag) {
  if (if_none_match.empty()) return false;
  if (if_none_match == "*") return true;
  // `etag` includes its quotes, so "ab" is not found inside "abc", while the weak form W/"ab" does
  // match.
  return if_none_match.find(etag) != std::string::npos;
}

}  // namespace

Handler ServeEmbedded(const EmbeddedFile& file) {
  // Captured by reference: `file` must outlive the handler.
  return [&file](Request& req, Response& res) {
    const std::string etag = "\"" + std::string(file.etag) + "\"";
    res.SetHeader("ETag", etag);
    res.SetHeader("Cache-Control", "no-cache");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    const std::string_view type = ContentTypeFor(file.path);
    if (type.starts_with("text/html")) {
      // uPlot sizes its elements through inline style attributes.
      res.SetHeader("Content-Security-Policy",
                    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
      res.SetHeader("X-Frame-Options", "DENY");
      res.SetHeader("Referrer-Policy", "no-referrer");
    }
    auto inm = req.headers.find("if-none-match");
    if (inm != req.headers.end() && matches(inm->second, etag)) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.SetHeader("Content-Type", std::string(type));
    res.body.assign(file.data);
  };
}

}  // namespace tavrin::api
