#pragma once

#include "api/http.h"

namespace tavrin::api {

// GET /api/v1/health: {"status":"ok"}. Touches neither the store nor the
// migration table, so it answers even when both are busy or broken.
void Health(Request& req, Response& res);

}  // namespace tavrin::api
