// `tavrin migrate`: starts a migration of a project on the service and follows
// it with a live panel redrawn in place once a second; with a mode flag it
// re-attaches (--status), cancels (--cancel), prints the statistics history
// (--history), continues an interrupted migration (--resume) or only runs the
// preflight (--preflight).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cmd/tavrin/commands/client.h"
#include "core/error.h"

namespace tavrin::cmd {

struct MigrateOptions {
  std::string project;
  bool preflight = false;
  bool status = false;
  bool cancel = false;
  bool history = false;
  bool resume = false;
  std::string resume_id;  // empty: the project's latest resumable migration
  bool recreate_schema = false;
  bool truncate = false;
  int64_t table_workers = 1;
  int64_t segment_workers = 1;
  bool offset_segments = false;
  int64_t batch_size = 0;
  bool bulk_copy = false;
  std::string tables;
  bool accurate_counts = false;
  bool async_pipeline = false;
  bool verify = false;
  bool no_snapshot = false;
  OutputOptions output;  // --status and --history only
};

Result<> RunMigrate(const ApiClient& api, const MigrateOptions& opts);

// The start request: worker counts and switches always, the batch size and the
// table list only when given.
nlohmann::ordered_json StartBody(const MigrateOptions& opts);

// Starts a migration of the project with that body; its id.
Result<std::string> StartMigration(const ApiClient& api, const std::string& project_id,
                                   const nlohmann::ordered_json& body);

// `tavrin project verify [name]`: compares source and target of the project
// (the current one without a name) on the service, without copying, and
// prints each table's outcome (with --output json, the run's record); fails
// when a table differs.
Result<> RunProjectVerify(const ApiClient& api, std::string_view name, const OutputOptions& out = {});

}  // namespace tavrin::cmd
