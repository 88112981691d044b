#include "cmd/tavrin/commands/server.h"

#include <cstdio>

#include "cmd/tavrin/commands/client.h"
#include "cmd/tavrin/commands/logger.h"
#include "api/server.h"
#include "state/metadb.h"

namespace tavrin::cmd {

std::string DashboardURL(const std::string& addr, int port, const std::string& token) {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  else if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/?token=" + token;
}

Result<> RunServer(const ServerOptions& opts) {
  Logger log = NewLogger(opts.log_level, opts.log_file);
  std::string state_path = TavrinStatePath();
  if (auto r = MakeTavrinDir(); !r) return r;
  auto db = state::MetaDB::Open(state_path);
  if (!db) return Unexpected(db.error());

  auto token = LoadOrCreateToken(TavrinTokenPath());
  if (!token) return Unexpected(token.error());

  log.Info("server.init", {{"state", state_path}, {"log_file", opts.log_file}, {"log_level", opts.log_level}});
  Result<> served;
  {
    api::Server server(db->get(), log, *token);
    if (!opts.test_page_holds.empty()) server.HoldPagesAt(opts.test_page_holds);
    // The address with the token goes to the terminal only, never to the log.
    served = server.ListenAndServe(opts.addr, [&](int port) {
      std::printf("Dashboard: %s\n", DashboardURL(opts.addr, port, *token).c_str());
      std::fflush(stdout);
    });
  }
  (void)(*db)->Close();  // the serving failure is the one worth reporting
  return served;
}

}  // namespace tavrin::cmd
