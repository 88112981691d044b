// `tavrin server`: the long-running HTTP/JSON service over the state store kept
// in the client's directory.
#pragma once

#include <string>

#include "core/error.h"

namespace tavrin::cmd {

struct ServerOptions {
  std::string addr = "127.0.0.1:8080";
  std::string log_file;
  std::string log_level = "info";
};

// Serves until the listener fails; returns that failure.
Result<> RunServer(const ServerOptions& opts);

}  // namespace tavrin::cmd
