/*
 * Answers each request with a fixed JSON body built on first use.
 */
#include "api/handlers/health.h"

namespace tavrin::api {

void Health(Request&, Response& res) {
  static const std::string kBody = "{\"status\":\"ok\"}\n";
  res.SetHeader("Content-Type", "application/json");
  res.body = kBody;
}

}  // namespace tavrin::api
