#include "cmd/tavrin/commands/server.h"

#include "cmd/tavrin/commands/client.h"
#include "cmd/tavrin/commands/logger.h"
#if TAVRIN_HAVE_API
#include "api/server.h"
#include "state/metadb.h"
#endif

namespace tavrin::cmd {

#if TAVRIN_HAVE_API
Result<> RunServer(const ServerOptions& opts) {
  Logger log = NewLogger(opts.log_level, opts.log_file);
  std::string state_path = TavrinStatePath();
  if (auto r = MakeTavrinDir(); !r) return r;
  auto db = state::MetaDB::Open(state_path);
  if (!db) return Unexpected(db.error());

  log.Info("server.init", {{"state", state_path}, {"log_file", opts.log_file}, {"log_level", opts.log_level}});
  Result<> served;
  {
    api::Server server(db->get(), log);
    served = server.ListenAndServe(opts.addr);
  }
  (void)(*db)->Close();  // the serving failure is the one worth reporting
  return served;
}
#else
Result<> RunServer(const ServerOptions&) { return Fail("the service is not part of this build"); }
#endif

}  // namespace tavrin::cmd
