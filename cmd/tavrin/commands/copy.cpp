#include "cmd/tavrin/commands/copy.h"

#include <optional>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "cmd/tavrin/commands/follow.h"
#include "cmd/tavrin/commands/project.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/temp_dir.h"
#include "core/time.h"
#include "registry/registry.h"

namespace tavrin::cmd {

namespace {

// True when a service answers its health check at `api`'s address.
bool Answers(const ApiClient& api) {
  auto reply = api.Get("/api/v1/health");
  return reply && reply->status == 200;
}

// "copy-20260314-093015-3fa2": when, and enough to tell two copies of one
// second apart.
std::string CopyName() {
  CivilTime c = Now().Civil();
  std::random_device rd;
  return fmt::format("copy-{:04}{:02}{:02}-{:02}{:02}{:02}-{:04x}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     rd() & 0xffff);
}

}  // namespace

Result<> RunCopy(const std::string& server, bool server_given, const CopyOptions& opts,
                 const LocalServiceStarter& start_local) {
  const MigrateOptions& run = opts.migrate;
  if (run.recreate_schema && run.truncate)
    return Fail(ErrorKind::kInvalid, "--recreate-schema and --truncate are mutually exclusive");
  // A mistyped connection string costs no service.
  if (auto r = registry::ParseConnectionString(opts.source); !r) return Wrap(r.error(), "parse SOURCE");
  if (auto r = registry::ParseConnectionString(opts.target); !r) return Wrap(r.error(), "parse TARGET");

  // Declared before the service, so that the state outlives it.
  std::optional<TempDir> temp;
  std::unique_ptr<LocalService> local;
  ApiClient api(server);
  if (!Answers(api)) {
    // Said when the user named the address: the copy is then not recorded
    // in the service they meant.
    if (server_given) fmt::print("No service answers at {}: this copy runs a service of its own.\n", server);
    std::string state = opts.state;
    if (state.empty()) {
      try {
        temp.emplace("tavrin-copy-");
      } catch (const std::exception& e) {
        return Fail("create a folder for the service's state: {}", e.what());
      }
      state = temp->path().string();
    }
    auto started = start_local(state);
    if (!started) return Wrap(started.error(), "start a service for this copy");
    local = std::move(*started);
    api = ApiClient(local->url(), local->token());
  }

  CreateOptions project;
  project.name = opts.name.empty() ? CopyName() : opts.name;
  project.source = opts.source;
  project.target = opts.target;
  project.description = "tavrin copy";
  if (run.batch_size > 0) project.batch_size = run.batch_size;
  project.table_workers = run.table_workers;
  auto project_id = CreateProject(api, project);
  if (!project_id) return Unexpected(project_id.error());
  auto id = StartMigration(api, *project_id, StartBody(run));
  if (!id) return Unexpected(id.error());
  if (local)
    fmt::print("Copy started: {} (in a service of its own for this copy)\n", *id);
  else
    fmt::print("Copy started: {} (project {} in the service at {})\n", *id, Quote(project.name), server);
  std::fflush(stdout);

  FollowOptions follow;
  follow.panel = StdoutIsTerminal();
  if (local) {
    // The service ends with this process: Ctrl+C stops the copy, and the loop
    // reports it cancelled once the run has ended.
    follow.on_interrupt = [&] {
      fmt::print("\nCancelling the copy...\n");
      std::fflush(stdout);
      auto r = api.Do("PATCH", "/api/v1/migrations/" + PercentEncode(*id), json::Dump(json::Json{{"action", "cancel"}}));
      (void)r;  // a run that has just ended is reported as it ended
    };
  } else {
    follow.detach_hint = fmt::format(
        "the copy goes on in the service; `tavrin migrate -p {} --status` to follow it again, `--cancel` to stop it.",
        project.name);
  }
  auto followed = FollowMigration(api, *id, follow);
  if (!local)
    fmt::print("The service keeps this copy as project {} (`tavrin project delete {}` removes it).\n",
               Quote(project.name), project.name);
  else if (!opts.state.empty())
    fmt::print("The copy's state is kept in {}.\n", opts.state);
  return followed;
}

}  // namespace tavrin::cmd
