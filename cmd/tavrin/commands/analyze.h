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
};

struct SchemaOptions {
  std::vector<std::string> set;
  bool reset = false;
  std::string collection;
};

// The override request for `--set` values ("collection.field=value"); fails on
// the first malformed value, naming it.
Result<nlohmann::ordered_json> BuildOverrides(const std::vector<std::string>& values);

// `name` empty: the active project.
Result<> RunProjectAnalyze(const ApiClient& api, std::string_view name, const AnalyzeOptions& opts);
Result<> RunProjectSchema(const ApiClient& api, std::string_view name, const SchemaOptions& opts);

}  // namespace tavrin::cmd
