// Failure recovery: an exception that escapes a handler is answered 500
// "internal server error" (plain text, nosniff) and logged once at error level
// as "http.panic" with `error` (the exception's what(), or a fixed text for a
// non-standard exception) and `stack`. The service goes on serving.
//
// C++ unwinds the throwing frames before any catch runs, so the stack text is
// the backtrace of the catch site (glibc backtrace()/backtrace_symbols()): it
// names the request thread's path into the handler, not the throw point.
// A streamed body that throws is logged the same way; its status (already sent)
// stands and the connection is cut.
#pragma once

#include <string>

#include "api/http.h"
#include "core/log.h"

namespace tavrin::api {

Handler Recovery(Logger log, Handler next);

// The current thread's backtrace as text, one frame per line.
std::string stackTrace();

}  // namespace tavrin::api
