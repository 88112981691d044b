// The target's definitions in a run: the tables before the rows; the
// counters, indexes, constraints and views after them.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "adapters/table_names.h"
#include "adapters/types.h"
#include "core/first_error.h"
#include "core/strings.h"
#include "engine/run.h"
#include "engine/workers.h"

namespace tavrin::engine {

namespace {

bool hasPostSchemaWork(const adapters::TableSchema& t) {
  return !t.indexes.empty() || !t.foreign_keys.empty() || !t.checks.empty();
}

}  // namespace

std::vector<adapters::TableSchema> MigrationRun::targetSchemas(const Context& ctx,
                                                               const std::vector<adapters::TableSchema>& tables) {
  std::vector<adapters::TableSchema> out;
  out.reserve(tables.size());
  for (const auto& t : tables) {
    std::vector<std::string> warnings;
    out.push_back(adapters::PlannedTable(t, project_.source_config.type, project_.target_config.type, warnings));
    for (const auto& w : warnings) notCarried(ctx, {{"table", t.name}}, w);
  }
  const auto from = adapters::EngineOf(project_.source_config.type), to = adapters::EngineOf(project_.target_config.type);
  if (from && to && from != to) adapters::AlignForeignKeyText(out, *to);
  return out;
}

void MigrationRun::notCarried(const Context& ctx, std::vector<LogAttr> attrs, const std::string& warning) {
  {
    std::lock_guard lock(warned_mu_);
    if (!warned_.insert(warning).second) return;
  }
  attrs.emplace_back("warning", warning);
  log_.Warn("schema.not_carried", std::move(attrs));
  noteUnrecorded(db_.AddMigrationWarning(ctx, migration_id_, warning), "migration warning");
}

void MigrationRun::takeTargetNotes(const Context& ctx) {
  if (auto* notes = target_caps_.schema_notes)
    for (const auto& n : notes->TakeSchemaNotes()) notCarried(ctx, {}, n);
}

Result<> MigrationRun::setCounters(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  auto* counters = target_caps_.key_counters;
  if (!counters) return {};
  // Between two PostgreSQL databases every sequence takes the source's value,
  // also those no key column draws from.
  if (auto* lister = source_caps_.sequences; lister && toPostgres()) {
    auto sequences = lister->ListSequences(ctx);
    if (!sequences) return Unexpected(std::move(sequences.error()));
    if (auto r = counters->SetSequences(ctx, *sequences); !r) return r;
  }
  for (const auto& t : tables)
    if (auto r = counters->SetCountersPastKeys(ctx, targetTable(t.name)); !r) return r;
  return {};
}

Result<> MigrationRun::schemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables, bool& native) {
  const auto& transfer = project_.transfer_config;
  // Recreating drops the selected tables first, with what depends on them on
  // the target; the first drop that fails ends the run, so nothing is created
  // over a table that is still there.
  if (transfer.recreate_schema) {
    for (const auto& t : tables)
      if (auto r = target_->DropTable(ctx, t.name); !r) return Wrap(std::move(r.error()), "drop table {}", t.name);
  }
  if (auto* copier = target_caps_.native_schema; copier && source_caps_.native_connection) {
    auto used = copier->CopySchemaBeforeData(ctx, *source_caps_.native_connection,
                                             snapshot_ ? snapshot_->ToolSnapshot() : std::string());
    if (!used) return Unexpected(std::move(used.error()));
    native = *used;
  }
  if (native) return {};
  // Tables the target had before this run are never removed; those this run
  // creates are, when a later one cannot be created.
  std::set<std::string> existing;
  auto listed = target_->ListTables(ctx);
  if (listed)
    for (const auto& t : *listed) existing.insert(t.name);
  std::vector<std::string> made;
  for (const auto& t : tables) {
    // The target's error names the table, the column and the statement.
    if (auto r = target_->CreateTable(ctx, t); !r) {
      for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (auto dropped = target_->DropTable(ctx, *it); !dropped)
          log_.Warn("schema.cleanup_failed", {{"table", *it}, {"error", dropped.error().message()}});
      }
      return r;
    }
    if (listed && !existing.contains(t.name)) made.push_back(t.name);
  }
  return {};
}

template <class Item, class Create>
Result<> MigrationRun::createEach(const Context& ctx, const std::string& table, const char* what,
                                  const std::vector<Item>& items, const Create& create) {
  if (items.empty()) return {};
  Result<> all = create(items);
  if (all || all.error().kind() != ErrorKind::kInvalid) return all;
  // Something is refused as written; the rest still goes in, and what the
  // target refuses is reported. What existed before is passed over by the
  // target on the second try.
  for (const auto& item : items) {
    Result<> one = create(std::vector<Item>{item});
    if (one) continue;
    if (one.error().kind() != ErrorKind::kInvalid) return one;
    notCarried(ctx, {{"table", table}},
               fmt::format("{} {} of table {} could not be created: {}", what, Quote(item.name), Quote(table),
                           one.error().message()));
  }
  return {};
}

Result<> MigrationRun::postSchemaPhase(const Context& ctx, const std::vector<adapters::TableSchema>& tables,
                                       bool native) {
  events_.Emit(events_.Make(kEventPostSchemaPhase));
  const int64_t workers =
      std::max(project_.transfer_config.EffectiveTableWorkers(), target_caps_.schema_build_workers);
  if (native) {
    // The target that copied the table definitions natively copies the rest
    // the same way.
    auto* copier = target_caps_.native_schema;
    if (!copier || !source_caps_.native_connection) return {};
    const std::string snapshot = snapshot_ ? snapshot_->ToolSnapshot() : std::string();
    auto announce = [this](const std::string& item) {
      auto ev = events_.Make(kEventPostSchemaItem);
      ev.post_schema_msg = item;
      events_.Emit(std::move(ev));
    };
    auto used = copier->CopySchemaAfterData(ctx, *source_caps_.native_connection, snapshot, announce);
    if (!used) return Unexpected(std::move(used.error()));
    return {};
  }

  FirstError first;
  // Every table's indexes are built before any foreign key is added: a key may
  // reference another table's columns through a unique index of that table, and
  // the target refuses it until that index exists.
  auto runPass = [&](const std::function<Result<>(const adapters::TableSchema&)>& step) {
    Channel<const adapters::TableSchema*> work(std::max<size_t>(1, tables.size()));
    const size_t queued = FillQueue(work, tables, hasPostSchemaWork);
    auto worker = [&] {
      // A failure stops only the worker that met it; the others carry on.
      while (auto next = work.TryReceive()) {
        if (auto r = step(**next); !r) {
          first.Record(std::move(r.error()));
          return;
        }
      }
    };
    return RunWorkers("post-schema worker", workers, queued, worker, [&work] { DrainQueue(work); });
  };
  if (auto r = runPass([&](const adapters::TableSchema& t) -> Result<> {
    if (t.indexes.empty()) return {};
    auto ev = events_.Make(kEventPostSchemaItem);
    ev.post_schema_msg = fmt::format("{:<16} {} ({})", "indexes:", t.name, t.indexes.size());
    events_.Emit(std::move(ev));
    auto r = createEach(ctx, t.name, "index", t.indexes, [&](const std::vector<adapters::IndexDef>& some) {
      return target_->CreateIndexes(ctx, t.name, some);
    });
    if (!r) return Unexpected(std::move(r.error()).Wrap(fmt::format("create indexes for {}", t.name)));
    return {};
  }); !r)
    return r;
  if (!first.Recorded()) {
    if (auto r = runPass([&](const adapters::TableSchema& t) -> Result<> {
      if (t.foreign_keys.empty() && t.checks.empty()) return {};
      auto ev = events_.Make(kEventPostSchemaItem);
      ev.post_schema_msg = fmt::format("{:<16} {} ({} fk, {} check)", "constraints:", t.name,
                                       t.foreign_keys.size(), t.checks.size());
      events_.Emit(std::move(ev));
      auto r = createEach(ctx, t.name, "foreign key", t.foreign_keys,
                          [&](const std::vector<adapters::ForeignKey>& some) {
                            return target_->CreateConstraints(ctx, t.name, some, {});
                          });
      if (r)
        r = createEach(ctx, t.name, "check constraint", t.checks,
                       [&](const std::vector<adapters::CheckConstraint>& some) {
                         return target_->CreateConstraints(ctx, t.name, {}, some);
                       });
      if (!r) return Unexpected(std::move(r.error()).Wrap(fmt::format("create constraints for {}", t.name)));
      return {};
    }); !r)
      return r;
  }
  if (auto err = first.Take()) return Unexpected(std::move(*err));
  return {};
}

void MigrationRun::createViews(const Context& ctx) {
  auto* lister = source_caps_.views;
  if (!lister) return;
  auto views = lister->ListViews(ctx);
  if (!views) {
    log_.Warn("schema.views_unread", {{"error", views.error().message()}});
    return;
  }
  auto* creator = target_caps_.views;
  const auto from = adapters::EngineOf(project_.source_config.type);
  if (!creator || !from || from != adapters::EngineOf(project_.target_config.type)) {
    for (const auto& v : *views)
      notCarried(ctx, {{"view", v.name}}, adapters::ViewNotCarried(v.name));
    return;
  }
  // A view that reads another fails until that one exists: each pass creates
  // what it can, until one creates nothing more. What is left is only reported,
  // as a view is no data: the copy itself is complete.
  std::vector<adapters::ViewDef> pending = std::move(*views);
  std::map<std::string, std::string> errors;
  for (bool created = true; created && !pending.empty();) {
    created = false;
    std::vector<adapters::ViewDef> left;
    for (auto& v : pending) {
      auto ev = events_.Make(kEventPostSchemaItem);
      ev.post_schema_msg = fmt::format("{:<16} {}", "view:", v.name);
      events_.Emit(std::move(ev));
      if (auto r = creator->CreateView(ctx, v); r) {
        created = true;
        errors.erase(v.name);
      } else {
        errors[v.name] = r.error().message();
        left.push_back(std::move(v));
      }
    }
    pending = std::move(left);
  }
  for (const auto& [name, error] : errors)
    notCarried(ctx, {{"view", name}}, fmt::format("view {} could not be created: {}", Quote(name), error));
}

void MigrationRun::createSchemaObjects(const Context& ctx, const std::vector<adapters::TableSchema>& tables) {
  auto* lister = source_caps_.schema_objects;
  if (!lister) return;
  auto objects = lister->ListSchemaObjects(ctx);
  if (!objects) {
    notCarried(ctx, {}, fmt::format("triggers and routines are not carried: they could not be read: {}",
                                    objects.error().message()));
    return;
  }
  auto* creator = target_caps_.schema_objects;
  const auto from = adapters::EngineOf(project_.source_config.type);
  const bool same = creator && from && from == adapters::EngineOf(project_.target_config.type);
  std::set<std::string> copied;
  for (const auto& t : tables) copied.insert(t.name);
  for (const auto& o : *objects) {
    // A trigger of a table this run does not copy stays behind with its table.
    if (o.kind == "trigger" && !copied.contains(o.table)) continue;
    std::vector<LogAttr> attrs{{o.kind, o.name}};
    if (!same || o.definition.empty()) {
      notCarried(ctx, std::move(attrs), adapters::ObjectNotCarried(o, same));
      continue;
    }
    adapters::SchemaObjectDef on_target = o;
    if (!o.table.empty()) on_target.table = targetTable(o.table);
    auto ev = events_.Make(kEventPostSchemaItem);
    ev.post_schema_msg = fmt::format("{:<16} {}", o.kind + ":", o.name);
    events_.Emit(std::move(ev));
    if (auto r = creator->CreateSchemaObject(ctx, on_target); !r) {
      if (r.error().cancelled()) return;
      notCarried(ctx, std::move(attrs),
                 fmt::format("{} {} could not be created: {}", o.kind, Quote(o.name), r.error().message()));
    }
  }
}

}  // namespace tavrin::engine
