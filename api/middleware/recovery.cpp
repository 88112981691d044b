/*
 * Turns an exception leaving the wrapped handler into a fixed 500 answer and one error record. A
 * body stream runs after that handler has returned, so it is wrapped in a second guard that
 * reports kPanicked instead of changing the answer. Both guards log inside their catch block,
 * where the exception can still be rethrown to read its message.
 */
#include "api/middleware/recovery.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace tavrin::api {

namespace {

constexpr int kMaxFrames = 64;

// Call it only inside a catch block: with no exception in flight the bare throw calls
// std::terminate.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void logPanic(const Logger& log, const std::string& error) {
  log.Error("http.panic", {{"error", error}, {"stack", stackTrace()}});
}

}  // namespace

std::string stackTrace() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one malloc'ed block, so a single free releases the array and its
  // strings; if it is null, the frames print as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

Handler Recovery(Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](Request& req, Response& res) {
    try {
      next(req, res);
    } catch (...) {
      logPanic(log, describeCurrentException());
      // Drops what the handler set before it threw, such as a JSON content type.
      res.headers.clear();
      res.stream = nullptr;
      res.SetHeader("Content-Type", "text/plain; charset=utf-8");
      res.SetHeader("X-Content-Type-Options", "nosniff");
      res.status = 500;
      res.body = "internal server error\n";
      return;
    }
    if (res.stream) {
      res.stream = [inner = std::move(res.stream), log](const StreamWriter& w) {
        try {
          return inner(w);
        } catch (...) {
          logPanic(log, describeCurrentException());
          return StreamResult::kPanicked;
        }
      };
    }
  };
}

}  // namespace tavrin::api
