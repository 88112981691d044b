// The service's own request and response types, so that handlers and middleware
// never include the HTTP library (it stays in server.cpp, which translates between
// the two). A request belongs to one handler thread; a response is filled by the
// handler and sent after it returns, either as one body or, when `stream` is set,
// written chunk by chunk while the stream function runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::api {

class Request {
 public:
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // percent-decoded, without the query string
  std::string body;
  std::map<std::string, std::string> query;        // first value of each query parameter, decoded
  std::map<std::string, std::string> headers;      // names lower-cased
  std::map<std::string, std::string> path_params;  // from "{name}" segments of the route

  // The value of the path parameter, or "" when the route has none of that name.
  std::string Param(const std::string& name) const;

  // The request's context: cancelled when the client disconnects while the
  // handler still works. Made on first use (watching the connection costs a
  // little), so handlers that need no context pay nothing.
  const Context& ctx() const;

  // For quick reads and writes of the local state store: a context that never
  // ends and costs nothing to make. ctx() is for work that may outlast a client
  // that hangs up (reaching other servers, streaming).
  static const Context& StoreCtx();

  // Set by the server: makes the context on first use. The returned handle keeps
  // the connection watched; it is released with the request, or kept by a
  // streamed response until the stream ends.
  std::function<std::pair<Context, std::shared_ptr<void>>()> context_factory;
  std::shared_ptr<void> WatchHandle() const { return watch_; }

 private:
  mutable bool have_ctx_ = false;
  mutable Context ctx_ = Context::Background();
  mutable std::shared_ptr<void> watch_;
};

// How a streamed body ended.
enum class StreamResult { kDone, kAborted, kPanicked };

// Writes one chunk to the client at once; false when the client is gone.
using StreamWriter = std::function<bool(std::string_view)>;
using StreamFunc = std::function<StreamResult(const StreamWriter&)>;

struct Response {
  int status = 200;  // the last status the handler set; 200 when it set none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StreamFunc stream;  // when set, the body is produced by it (chunked)

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(const std::string& name, std::string value);
  // The value of a header, or "" when absent.
  std::string Header(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Answers `status` with the JSON text of `value` and one newline, as
// "application/json". "<", ">" and "&" inside strings are written as \u003c,
// \u003e and \u0026.
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);
// The status of an error answer; the one place where an ErrorKind becomes one:
// kInvalid 400, kNotFound 404, kConflict 409, kUnavailable 502 (a database the
// request needs could not be reached), and 500 for the service's own failures
// (kInternal, and kCancelled or kDeadline, which only a request whose client is
// gone meets).
int StatusOf(ErrorKind kind);
// Answers StatusOf(kind) with {"error": message}, known secrets scrubbed out.
// A handler passes the kind that says what failed for its client: a store
// failure is kInternal whatever the store's own kind.
void writeError(Response& res, ErrorKind kind, const std::string& message);
// The same with the error's own kind and message.
void writeError(Response& res, const Error& error);
// Refusals by the HTTP layer itself, before any handler runs (401, 403, 415):
// statuses about how a request was sent, which no ErrorKind names.
void writeRefusal(Response& res, int status, const std::string& message);
// An answer without body (202, 204): no Content-Type either.
void writeEmpty(Response& res, int status);

}  // namespace tavrin::api
