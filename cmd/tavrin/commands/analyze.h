// `tavrin project analyze` and `tavrin project schema`: analysis of a project's
// source and review of the inferred MongoDB schema plan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cmd/tavrin/commands/client.h"
#include "core/error.h"

namespace tavrin::cmd {

struct AnalyzeOptions {
  int sample_size = 0;
  double sample_pct = 0;
  int64_t sample_threshold = 0;
  bool ai = false;
  OutputOptions output;  // json: the analysis document (or stream lines) as received
};

struct SchemaOptions {
  std::vector<std::string> set;
  bool reset = false;
  std::string collection;
  std::string export_path;  // "-": standard output
  std::string import_path;
};

// The override request for `--set` values ("collection.field=value"); fails on
// the first malformed value, naming it.
Result<nlohmann::ordered_json> BuildOverrides(const std::vector<std::string>& values);

// A relational analysis (the service's document) as a table a person reads:
// per source table its status, then each issue with its suggestion, and the
// definition a missing table will be created with.
std::string RenderAnalysis(const nlohmann::ordered_json& analysis);

// `name` empty: the active project.
Result<> RunProjectAnalyze(const ApiClient& api, std::string_view name, const AnalyzeOptions& opts);
Result<> RunProjectSchema(const ApiClient& api, std::string_view name, const SchemaOptions& opts);

}  // namespace tavrin::cmd
