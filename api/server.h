// The HTTP/JSON service: routes every /api/v1/ request to its handler behind the
// request-logging and failure-recovery layers, and owns the table of running
// migrations (engine, collector and cancel function per migration id).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "state/metadb.h"

namespace tavrin::api {

class Server {
 public:
  // `db` is opened by the caller and outlives the server. `token` is the access
  // token every client must present (see api/middleware/access.h); when empty,
  // the server makes a random one, so a server never runs without a token.
  Server(state::MetaDB* db, Logger log, std::string token = {});
  ~Server();

  const std::string& Token() const;

  // Marks interrupted migrations, logs "server.started" and serves on `addr`
  // ("host:port"; ":port" means every interface) until the listener fails.
  // `on_listening` is called with the bound port once the address is bound,
  // before the first request is served.
  Result<> ListenAndServe(const std::string& addr, const std::function<void(int port)>& on_listening = {});

  // Every registered route as "METHOD /pattern", in registration order.
  std::vector<std::string> Routes() const;

  // For tests only: every run this server starts holds at the pages the files
  // in `dir` name (see engine/page_holds.h). Call before serving.
  void HoldPagesAt(std::string dir);

  // For tests: binds to a free port on 127.0.0.1 and serves in the background;
  // returns the port. Stop() ends serving and joins.
  Result<int> StartForTest();
  void Stop();
  // For tests: see ProjectsHandler::SetAnalysisHook. Call before serving.
  void SetAnalysisHookForTest(std::function<void(const std::string& collection, const Context& client)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::api
