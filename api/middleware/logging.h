// Request logging, the outermost layer: one info record "http.request" per
// request with `method`, `path` (without the query), `status` (the last status
// the inner layers set, 200 when none) and `duration_ms` (whole milliseconds,
// truncated). A streamed answer is logged when its stream has ended (or was
// never started, as for HEAD), so the duration covers the whole body.
#pragma once

#include "api/http.h"
#include "core/log.h"

namespace tavrin::api {

Handler Logging(Logger log, Handler next);

}  // namespace tavrin::api
