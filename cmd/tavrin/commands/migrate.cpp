#include "cmd/tavrin/commands/migrate.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrin/commands/follow.h"
#include "cmd/tavrin/commands/format.h"
#include "cmd/tavrin/commands/project.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

using json::Json;

namespace {

// Reads a string member without throwing. A reply that is no object, a missing key and a value of
// another type all give "", so callers cannot tell these cases apart.
std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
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
  // Relies on the list being newest first, and on the empty case having returned above.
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

Result<> ShowStatsHistory(const ApiClient& api, const std::string& id, const OutputOptions& out) {
  auto reply = api.Get("/api/v1/migrations/" + PercentEncode(id) + "/stats/history");
  if (!reply) return Wrap(reply.error(), "fetch stats history");
  if (reply->status != 200) return Fail("server returned {}", reply->status);
  auto parsed = json::Parse(reply->body);
  if (!parsed) return Wrap(parsed.error(), "decode response");
  if (!parsed->is_array() && !parsed->is_null())
    return Fail("decode response: cannot read {} value into a list of snapshots", parsed->type_name());
  if (out.json) {
    fmt::print("{}\n", json::Dump(parsed->is_null() ? Json::array() : *parsed, 2));
    return {};
  }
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

// The run's statistics document as the service serves it, or its stored record
// when the service has no statistics of it.
Result<> PrintStatusDocument(const ApiClient& api, const std::string& id) {
  auto reply = api.Get("/api/v1/migrations/" + PercentEncode(id) + "/stats");
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status == 404) {
    auto record = GetMigration(api, id);
    if (!record) return Unexpected(record.error());
    fmt::print("{}\n", json::Dump(*record, 2));
    return {};
  }
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  fmt::print("{}\n", json::Dump(reply->Json(), 2));
  return {};
}

}  // namespace

Result<std::string> StartMigration(const ApiClient& api, const std::string& project_id, const Json& body) {
  auto reply = api.PostJSON("/api/v1/projects/" + PercentEncode(project_id) + "/migrations", body);
  if (!reply) return Wrap(reply.error(), "start migration");
  Json j = reply->Json();
  if (reply->status != 201) return Fail("server error {}: {}", reply->status, Str(j, "error"));
  return Str(j, "id");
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
  if (opts.no_snapshot) body["snapshot"] = false;
  return body;
}

// Follows a run the command started or re-attached to.
Result<> Follow(const ApiClient& api, const std::string& id, std::string banner = {}) {
  FollowOptions follow;
  follow.panel = StdoutIsTerminal();
  follow.banner = std::move(banner);
  return FollowMigration(api, id, follow);
}

constexpr const char* kTracking = "Tracking progress (Ctrl+C to detach)...";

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
    return Follow(api, id, kTracking);
  }
  if (opts.status || opts.cancel || opts.history) {
    auto id = LatestMigrationID(api, project_id);
    if (!id) return Unexpected(id.error());
    if (opts.status) {
      if (opts.output.json) return PrintStatusDocument(api, *id);
      fmt::print("Attaching to migration {}...\n", *id);
      return Follow(api, *id);
    }
    if (opts.cancel) return CancelMigration(api, *id);
    return ShowStatsHistory(api, *id, opts.output);
  }

  auto id = StartMigration(api, project_id, body);
  if (!id) return Unexpected(id.error());
  fmt::print("Migration started: {}\n", *id);
  return Follow(api, *id, kTracking);
}

Result<> RunProjectVerify(const ApiClient& api, std::string_view name, const OutputOptions& out) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());
  const auto& [project_name, project_id] = *project;
  auto reply = api.PostJSON("/api/v1/projects/" + PercentEncode(project_id) + "/verify", Json::object());
  if (!reply) return Wrap(reply.error(), "start verification");
  Json started = reply->Json();
  if (reply->status != 201) return Fail("server error {}: {}", reply->status, Str(started, "error"));
  const std::string id = Str(started, "id");
  FollowOptions follow;
  follow.panel = StdoutIsTerminal();
  follow.detach_hint = "the verification goes on in the service; `tavrin migrate --status` to follow it again.";
  if (out.json) {
    // Only the run's record, once it has ended, on standard output.
    follow.quiet = true;
    auto followed = FollowMigration(api, id, follow);
    auto record = GetMigration(api, id);
    if (!record) return Unexpected(record.error());
    fmt::print("{}\n", json::Dump(*record, 2));
    return followed;
  }
  fmt::print("Verifying project {} ({})...\n", project_name, id);
  std::fflush(stdout);
  if (auto r = FollowMigration(api, id, follow); !r) return r;
  // "match" only where every table was compared.
  std::vector<std::string> skipped;
  size_t tables = 0;
  if (auto record = GetMigration(api, id); record && record->contains("verification"))
    for (const auto& v : (*record)["verification"]) {
      ++tables;
      if (Str(v, "status") == "skipped") skipped.push_back(Str(v, "table_name") + " (" + Str(v, "detail") + ")");
    }
  if (skipped.empty()) {
    fmt::print("Source and target match.\n");
  } else {
    fmt::print("{} of {} table(s) were not compared: {}.\n", skipped.size(), tables, Join(skipped, ", "));
    if (skipped.size() < tables) fmt::print("The {} compared table(s) match.\n", tables - skipped.size());
  }
  return {};
}

}  // namespace tavrin::cmd
