// The project commands and the two look-ups every client command shares: which
// project the user means (`CurrentProject`) and its id on the service
// (`ResolveProjectID`). Output goes to standard output; failures come back as
// errors for the entry point to report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/tavrin/commands/client.h"
#include "core/error.h"

namespace tavrin::cmd {

// `flag_value` when not empty, else the name kept in the context file.
Result<std::string> CurrentProject(std::string_view flag_value);

// The id of the project named exactly `name` (case-sensitive).
Result<std::string> ResolveProjectID(const ApiClient& api, const std::string& name);

// (name, id) of the project a command names by `name`, or of the active project
// when `name` is empty.
Result<std::pair<std::string, std::string>> ResolveProject(const ApiClient& api, std::string_view name);

struct CreateOptions {
  std::string name, source, target, description;
  int64_t batch_size = 1000;
  int64_t table_workers = 1;
};

// Parses both connection strings, creates the project on the service and
// returns its id.
Result<std::string> CreateProject(const ApiClient& api, const CreateOptions& opts);
Result<> RunProjectCreate(const ApiClient& api, const CreateOptions& opts);
// With `out.json` the service's list as it answered it.
// `tavrin project update <name>`: the settings given change, the others stay.
struct UpdateOptions {
  std::optional<std::string> name, source, target, description;
  std::optional<int64_t> batch_size, table_workers;
};
Result<> RunProjectUpdate(const ApiClient& api, const std::string& name, const UpdateOptions& opts);

Result<> RunProjectList(const ApiClient& api, const OutputOptions& out = {});
Result<> RunProjectUse(const ApiClient& api, const std::string& name);
Result<> RunProjectShow(const ApiClient& api);
Result<> RunProjectDelete(const ApiClient& api, const std::string& name);
// `name` empty: the active project.
Result<> RunProjectPreflight(const ApiClient& api, std::string_view name);

// Runs the service's preflight for a project and prints its report; fails unless
// the status is "ready".
Result<> RunPreflight(const ApiClient& api, const std::string& name, const std::string& id);

}  // namespace tavrin::cmd
