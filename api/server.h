// The HTTP/JSON service: routes every /api/v1/ request to its handler behind the
// request-logging and failure-recovery layers, and owns the table of running
// migrations (engine, collector and cancel function per migration id).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "state/metadb.h"

namespace tavrin::api {

class Server {
 public:
  // `db` is opened by the caller and outlives the server.
  Server(state::MetaDB* db, Logger log);
  ~Server();

  // Marks interrupted migrations, logs "server.started" and serves on `addr`
  // ("host:port"; ":port" means every interface) until the listener fails.
  Result<> ListenAndServe(const std::string& addr);

  // For tests: binds to a free port on 127.0.0.1 and serves in the background;
  // returns the port. Stop() ends serving and joins.
  Result<int> StartForTest();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::api
