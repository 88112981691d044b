// How the client commands talk to the service, and where the client keeps its
// files.
//
// Every request goes to the --server base followed directly by the endpoint path
// (plain concatenation), one HTTP request per call, redirects followed, JSON
// bodies. Each request carries the access token from the token file in the
// client's directory as "Authorization: Bearer <token>" (none when the file is
// missing; the service then answers 401). A transport failure is returned as an error whose text names the
// method and URL ("Get \"http://localhost:8080/api/v1/projects\": could not
// establish connection"); callers wrap it ("API request failed: ...").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace tavrin::cmd {

// How a command prints its answer: tables and reports for people (the
// default), or with `--output json` (or `--json`) the service's own documents,
// indented, for scripts.
struct OutputOptions {
  bool json = false;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string content_disposition;

  // The body decoded as JSON, or null when it is not JSON.
  nlohmann::ordered_json Json() const;
};

class ApiClient {
 public:
  // Without a token, each request reads the one in the client's token file.
  explicit ApiClient(std::string server_addr, std::string token = {})
      : server_(std::move(server_addr)), token_(std::move(token)) {}

  const std::string& server() const { return server_; }

  // One request. `body` (when given) is sent as JSON; `json_header` sends
  // "Content-Type: application/json" also without a body.
  Result<Reply> Do(std::string_view method, std::string_view path, const std::optional<std::string>& body = std::nullopt,
                   bool json_header = false) const;
  Result<Reply> Get(std::string_view path) const { return Do("GET", path); }
  Result<Reply> PostJSON(std::string_view path, const nlohmann::ordered_json& body) const;

  // A request whose reply body is streamed: `on_head` sees the status and headers
  // first and returns false to stop; `on_data` receives the body in pieces as they
  // arrive and returns false to stop. Stopping on purpose is not a transport
  // failure.
  Result<> Stream(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                  const std::function<bool(const Reply& head)>& on_head,
                  const std::function<bool(const char* data, size_t n)>& on_data) const;

 private:
  // The token the requests carry: the given one, else the token file's.
  std::string token() const;
  std::string server_;
  std::string token_;
};

// The client's directory: "<home>/.tavrin", or ".tavrin" under the working
// directory when the home directory cannot be determined.
std::string TavrinDir();
std::string TavrinStatePath();    // <dir>/state.db
std::string TavrinContextPath();  // <dir>/current_project
std::string TavrinTokenPath();    // <dir>/token: the service's access token

// The service's access token: read from the token file, or, when there is none
// yet, a new random one written there with bits 0600. A token file that others
// can read is narrowed to 0600.
Result<std::string> LoadOrCreateToken(const std::string& path);
// Creates the directory (and missing parents) with bits 0755.
Result<> MakeTavrinDir();

// The whole content of a file; fails when it is missing, unreadable or not a
// regular file.
Result<std::string> ReadFileText(const std::string& path);

// Replaces the whole file with `content`, readable and writable by the owner only.
Result<> WriteFile(const std::string& path, std::string_view content);

}  // namespace tavrin::cmd
