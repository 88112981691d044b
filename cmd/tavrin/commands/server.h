// `tavrin server`: the long-running HTTP/JSON service over the state store kept
// in the client's directory.
#pragma once

#include <memory>
#include <string>

#include "cmd/tavrin/commands/copy.h"
#include "core/error.h"

namespace tavrin::cmd {

struct ServerOptions {
  std::string addr = "127.0.0.1:8080";
  std::string log_file;
  std::string log_level = "info";
  // Test-only (see engine/page_holds.h): a folder whose files hold runs at
  // chosen pages. Set by the end-to-end tests alone; never listed in help.
  std::string test_page_holds;
};

// The address that opens the dashboard of a service listening on `addr` (the
// --addr value) and bound to `port`: a wildcard address becomes loopback.
std::string DashboardURL(const std::string& addr, int port, const std::string& token);

// Serves until the listener fails; returns that failure.
Result<> RunServer(const ServerOptions& opts);

// A service inside this process for `tavrin copy`: its state in `state_dir`
// (created, private to the owner, when missing), its log as JSON lines in
// "service.log" there, a new random token, on a free port of 127.0.0.1.
Result<std::unique_ptr<LocalService>> StartLocalService(const std::string& state_dir);

}  // namespace tavrin::cmd
