#include "cmd/tavrin/commands/migrate.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrin/commands/format.h"
#include "cmd/tavrin/commands/project.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

using json::Json;

namespace {

std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::string> StartMigration(const ApiClient& api, const std::string& project_id, const Json& body) {
  auto reply = api.PostJSON("/api/v1/projects/" + PercentEncode(project_id) + "/migrations", body);
  if (!reply) return Wrap(reply.error(), "start migration");
  Json j = reply->Json();
  if (reply->status != 201) return Fail("server error {}: {}", reply->status, Str(j, "error"));
  return Str(j, "id");
}

// The project's migrations, newest first (an empty list for none).
Result<Json> ListMigrations(const ApiClient& api, const std::string& project_id) {
  auto reply = api.Get("/api/v1/projects/" + PercentEncode(project_id) + "/migrations");
  if (!reply) return Wrap(reply.error(), "list migrations");
  auto parsed = json::Parse(reply->body);
  if (!parsed) return Wrap(parsed.error(), "decode migrations");
  if (parsed->is_null()) return Json::array();
  if (!parsed->is_array())
    return Fail("decode migrations: cannot read {} value into a list of migrations", parsed->type_name());
  return std::move(*parsed);
}

Result<std::string> LatestMigrationID(const ApiClient& api, const std::string& project_id) {
  auto list = ListMigrations(api, project_id);
  if (!list) return Unexpected(list.error());
  if (list->empty())
    return Fail(ErrorKind::kNotFound, "no migrations found for this project — run 'tavrin migrate' to start one");
  return Str(list->at(0), "id");
}

// The newest migration of the project that can be resumed: failed (also by a
// restart of the service or a cancel) or paused with no run behind it.
Result<std::string> LatestResumableID(const ApiClient& api, const std::string& project_id) {
  auto list = ListMigrations(api, project_id);
  if (!list) return Unexpected(list.error());
  for (const auto& m : *list) {
    const std::string status = Str(m, "status");
    if (status == "failed" || status == "paused") return Str(m, "id");
  }
  return Fail(ErrorKind::kNotFound, "no failed or paused migration to resume for this project");
}

Result<> ResumeMigration(const ApiClient& api, const std::string& id) {
  auto reply = api.PostJSON("/api/v1/migrations/" + PercentEncode(id) + "/resume", Json::object());
  if (!reply) return Wrap(reply.error(), "resume migration");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  return {};
}

Result<> CancelMigration(const ApiClient& api, const std::string& id) {
  auto reply = api.Do("PATCH", "/api/v1/migrations/" + PercentEncode(id), json::Dump(Json{{"action", "cancel"}}));
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status == 404)
    return Fail(ErrorKind::kNotFound, "migration {} is not running (already finished or never started)", id);
  if (reply->status != 202) return Fail("{}", ServerErrorText(reply->status, reply->body));
  fmt::print("Migration {} cancelled.\n", id);
  return {};
}

Result<> ShowStatsHistory(const ApiClient& api, const std::string& id) {
  auto reply = api.Get("/api/v1/migrations/" + PercentEncode(id) + "/stats/history");
  if (!reply) return Wrap(reply.error(), "fetch stats history");
  if (reply->status != 200) return Fail("server returned {}", reply->status);
  auto parsed = json::Parse(reply->body);
  if (!parsed) return Wrap(parsed.error(), "decode response");
  if (!parsed->is_array() && !parsed->is_null())
    return Fail("decode response: cannot read {} value into a list of snapshots", parsed->type_name());
  if (parsed->empty()) {
    fmt::print("No recorded stats for this migration.\n");
    return {};
  }
  std::vector<HistoryRow> rows;
  for (const auto& r : *parsed) rows.push_back(ParseHistoryRow(r));
  fmt::print("{}", RenderHistory(id, rows));
  return {};
}

Result<Json> GetMigration(const ApiClient& api, const std::string& id) {
  auto reply = api.Get("/api/v1/migrations/" + PercentEncode(id));
  if (!reply) return Wrap(reply.error(), "fetch migration");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  return reply->Json();
}

}  // namespace

std::string RenderSchemaWarnings(const Json& migration) {
  auto it = migration.find("schema_warnings");
  if (it == migration.end() || !it->is_array() || it->empty()) return {};
  std::string out = fmt::format("Not carried to the target ({}):\n", it->size());
  for (const auto& w : *it)
    if (w.is_string()) out += "  - " + w.get<std::string>() + "\n";
  return out;
}

std::string RenderVerification(const Json& tables) {
  if (!tables.is_array() || tables.empty()) return {};
  size_t width = 5;  // "TABLE"
  for (const auto& t : tables) width = std::max(width, Str(t, "table_name").size());
  std::string out = fmt::format("Verification:\n  {:<{}}  {:<8}  {:>12}  {:>12}  {}\n", "TABLE", width, "RESULT",
                                "SOURCE ROWS", "TARGET ROWS", "DETAIL");
  for (const auto& t : tables) {
    auto count = [&](const char* key) {
      auto it = t.find(key);
      return it != t.end() && it->is_number_integer() ? FmtInt(it->get<int64_t>()) : std::string("-");
    };
    out += fmt::format("  {:<{}}  {:<8}  {:>12}  {:>12}  {}\n", Str(t, "table_name"), width, Str(t, "status"),
                       count("source_rows"), count("target_rows"), Str(t, "detail"));
  }
  return out;
}

Json StartBody(const MigrateOptions& opts) {
  Json body = Json::object();
  body["recreate_schema"] = opts.recreate_schema;
  body["truncate"] = opts.truncate;
  body["table_workers"] = opts.table_workers;
  body["segment_workers"] = opts.segment_workers;
  body["offset_fallback"] = opts.offset_segments;
  if (opts.batch_size > 0) body["batch_size"] = opts.batch_size;
  body["bulk_copy"] = opts.bulk_copy;
  if (auto tables = ParseTableList(opts.tables); !tables.empty()) body["tables"] = tables;
  body["accurate_counts"] = opts.accurate_counts;
  body["async_pipeline"] = opts.async_pipeline;
  // Only when asked: without the flag the project's own setting holds.
  if (opts.verify) body["validate"] = true;
  return body;
}

Result<> PollStats(const ApiClient& api, const std::string& migration_id, std::chrono::milliseconds interval) {
  std::string path = "/api/v1/migrations/" + PercentEncode(migration_id) + "/stats";
  size_t drawn = 0;  // lines of the last panel, to move the cursor back over
  while (true) {
    std::this_thread::sleep_for(interval);
    auto reply = api.Get(path);
    if (!reply) {
      fmt::print("  [warn] stats fetch failed: {}\n", reply.error().message());
      std::fflush(stdout);
      continue;
    }
    StatsView stats = ParseStats(reply->Json());
    if (drawn > 0) fmt::print("\033[{}A", drawn);
    auto lines = RenderProgress(stats);
    for (const auto& line : lines) fmt::print("\033[2K{}\n", line);
    drawn = lines.size();
    std::fflush(stdout);
    if (stats.phase == "failed") {
      fmt::print("\n");
      return Fail("migration failed: {}", Join(stats.errors, "; "));
    }
    if (stats.phase == "complete") {
      fmt::print("\nMigration complete. Transferred {} rows in {:.1f}s.\n", FmtInt(stats.rows_transferred),
                 stats.elapsed_seconds);
      for (const auto& t : stats.tables)
        if (t.values_changed > 0)
          fmt::print("  {}: {} values written other than as read (the service log names the columns)\n", t.name,
                     FmtInt(t.values_changed));
      return {};
    }
  }
}

Result<> RunMigrate(const ApiClient& api, const MigrateOptions& opts) {
  if (opts.recreate_schema && opts.truncate)
    return Fail(ErrorKind::kInvalid, "--recreate-schema and --truncate are mutually exclusive");
  Json body = StartBody(opts);
  auto project = ResolveProject(api, opts.project);
  if (!project) return Unexpected(project.error());
  const auto& [name, project_id] = *project;

  if (opts.preflight) return RunPreflight(api, name, project_id);
  if (opts.resume) {
    std::string id = opts.resume_id;
    if (id.empty()) {
      auto latest = LatestResumableID(api, project_id);
      if (!latest) return Unexpected(latest.error());
      id = *latest;
    }
    if (auto r = ResumeMigration(api, id); !r) return r;
    fmt::print("Migration resumed: {}\n", id);
    fmt::print("Tracking progress (Ctrl+C to detach)...\n");
    std::fflush(stdout);
    return PollStats(api, id);
  }
  if (opts.status || opts.cancel || opts.history) {
    auto id = LatestMigrationID(api, project_id);
    if (!id) return Unexpected(id.error());
    if (opts.status) {
      fmt::print("Attaching to migration {}...\n", *id);
      return FollowRun(api, *id);
    }
    if (opts.cancel) return CancelMigration(api, *id);
    return ShowStatsHistory(api, *id);
  }

  auto id = StartMigration(api, project_id, body);
  if (!id) return Unexpected(id.error());
  fmt::print("Migration started: {}\n", *id);
  fmt::print("Tracking progress (Ctrl+C to detach)...\n");
  std::fflush(stdout);
  return FollowRun(api, *id);
}

Result<> FollowRun(const ApiClient& api, const std::string& migration_id) {
  auto outcome = PollStats(api, migration_id);
  if (auto m = GetMigration(api, migration_id)) {
    fmt::print("{}", RenderSchemaWarnings(*m));
    // The comparison's table, when the run compared its tables, also after a
    // failure: it says which tables differ.
    if (auto it = m->find("verification"); it != m->end()) fmt::print("{}", RenderVerification(*it));
  }
  return outcome;
}

Result<> RunProjectVerify(const ApiClient& api, std::string_view name, std::chrono::milliseconds interval) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());
  const auto& [project_name, project_id] = *project;
  auto reply = api.PostJSON("/api/v1/projects/" + PercentEncode(project_id) + "/verify", Json::object());
  if (!reply) return Wrap(reply.error(), "start verification");
  Json started = reply->Json();
  if (reply->status != 201) return Fail("server error {}: {}", reply->status, Str(started, "error"));
  const std::string id = Str(started, "id");
  fmt::print("Verifying project {} ({})...\n", project_name, id);
  std::fflush(stdout);
  while (true) {
    auto m = GetMigration(api, id);
    if (!m) return Unexpected(m.error());
    const std::string status = Str(*m, "status");
    if (status == "completed" || status == "failed") {
      if (auto it = m->find("verification"); it != m->end()) fmt::print("{}", RenderVerification(*it));
      if (status == "failed") return Fail("{}", Str(*m, "error"));
      fmt::print("Source and target match.\n");
      return {};
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace tavrin::cmd
