#include "engine/precheck.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"
#include "engine/internal.h"
#include "registry/registry.h"

namespace tavrin::engine {

namespace {

// Edit distance of two names, ignoring letter case.
size_t distance(std::string_view a, std::string_view b) {
  const std::string x = ToLower(a), y = ToLower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The source table nearest to a name that matched none: within a third of
// the name's length (and at least two edits); empty when none is that near.
std::string nearest(const std::string& wanted, const std::vector<adapters::TableSchema>& tables) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, wanted.size() / 3) + 1;
  // "public.ordrs" is compared with the part after its schema too.
  const size_t dot = wanted.rfind('.');
  const std::string_view bare = std::string_view(wanted).substr(dot == std::string::npos ? 0 : dot + 1);
  for (const auto& t : tables) {
    const size_t d = std::min(distance(wanted, t.name), distance(bare, t.name));
    if (d < best_distance) {
      best_distance = d;
      best = t.name;
    }
  }
  return best;
}

// A side that could not be reached or read, whatever its own error's kind:
// the request needed a database it could not use.
std::unexpected<Error> unreachable(Error e, std::string_view what) {
  return Unexpected(Error(ErrorKind::kUnavailable, std::string(what) + ": " + e.message()));
}

// Closes an adapter on every way out; a failed close loses nothing here.
template <class Adapter>
struct Connected {
  std::unique_ptr<Adapter> adapter;
  ~Connected() {
    if (adapter) (void)adapter->Close();
  }
};

}  // namespace

Result<> CheckStart(const Context& ctx, const adapters::Project& project, AdapterFactory factory) {
  if (!factory.source) factory.source = [](const std::string& type) { return registry::NewSource(type); };
  if (!factory.target) factory.target = [](const std::string& type) { return registry::NewTarget(type); };
  const auto& tc = project.transfer_config;
  // Tables are matched by the rule of the SQL engines.
  const bool relational = adapters::EngineOf(project.source_config.type).has_value();
  const bool check_tables = tc.HasTableFilter() && relational;
  const bool check_empty = tc.bulk_copy && !tc.truncate && !tc.recreate_schema && relational;
  if (!check_tables && !check_empty) return {};

  Connected<adapters::SourceAdapter> source;
  auto made = factory.source(project.source_config.type);
  if (!made) return Wrap(std::move(made.error()), "source adapter");
  if (auto r = (*made)->Connect(ctx, project.source_config); !r) return unreachable(r.error(), "connect source");
  source.adapter = std::move(*made);
  // A source whose tables come from a schema plan (MongoDB) lists them only
  // once the run has given it the plan: the run checks those itself.
  if (source.adapter->Capabilities().plan) return {};
  auto listed = source.adapter->ListTables(ctx);
  if (!listed) return unreachable(listed.error(), "list source tables");

  std::vector<adapters::TableSchema> selected = *listed;
  if (tc.HasTableFilter()) {
    const auto defaults = internal::defaultSchemas(project.source_config);
    selected = internal::filterTables(*listed, *tc.tables, defaults);
    auto missing = internal::missingRequestedTables(selected, *tc.tables, defaults);
    if (!missing.empty()) {
      std::vector<std::string> named;
      for (const auto& m : missing) {
        const std::string near = nearest(m, *listed);
        named.push_back(near.empty() ? m : fmt::format("{} (did you mean {}?)", m, Quote(near)));
      }
      return Fail(ErrorKind::kInvalid, "tables not found in source: {}", Join(named, ", "));
    }
  }
  if (!check_empty) return {};

  Connected<adapters::TargetAdapter> target;
  auto made_target = factory.target(project.target_config.type);
  if (!made_target) return Wrap(std::move(made_target.error()), "target adapter");
  if (auto r = (*made_target)->Connect(ctx, project.target_config); !r) return unreachable(r.error(), "connect target");
  target.adapter = std::move(*made_target);
  const auto caps = target.adapter->Capabilities();
  // Only a target that copies in bulk refuses rows already there.
  if (!caps.bulk_copy || !caps.row_counts) return {};
  auto existing = target.adapter->ListTables(ctx);
  if (!existing) return unreachable(existing.error(), "list target tables");
  const bool from_pg = adapters::EngineOf(project.source_config.type) == adapters::SqlEngine::kPostgres;
  const bool to_pg = adapters::EngineOf(project.target_config.type) == adapters::SqlEngine::kPostgres;
  auto renamed = internal::targetTableNames(selected, from_pg, to_pg);
  if (!renamed) return Unexpected(std::move(renamed.error()));
  std::vector<std::string> full;
  for (const auto& t : selected) {
    const auto it = renamed->find(t.name);
    const std::string& name = it == renamed->end() ? t.name : it->second;
    const bool there = std::any_of(existing->begin(), existing->end(), [&](const auto& e) { return e.name == name; });
    if (!there) continue;
    auto rows = caps.row_counts->CountRows(ctx, name);
    if (!rows) return unreachable(rows.error(), "count rows of " + name);
    if (*rows > 0) full.push_back(fmt::format("{} ({} row{})", name, *rows, *rows == 1 ? "" : "s"));
  }
  if (!full.empty())
    return Fail(ErrorKind::kConflict,
                "bulk copy writes only into empty tables, and these hold rows: {} — add truncate or recreate_schema "
                "(--truncate, --recreate-schema), or copy without bulk copy",
                Join(full, ", "));
  return {};
}

}  // namespace tavrin::engine
