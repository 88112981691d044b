// MongoDB schema plans: one row per field decision, refreshed by each analysis
// and adjusted by the user's overrides, which later analyses keep.
#include "state/metadb.h"
#include "state/sql_rows.h"

#include <set>

namespace tavrin::state {
namespace {

namespace sqlite = clients::sqlite;
using detail::Flag;
using detail::Row;

constexpr const char* kPlanColumns =
    "SELECT project_id, collection, field_name, pg_column, pg_type, strategy, is_pk, nullable, overridden, "
    "created_at, seen FROM schema_plans ";

Result<> readPlanRows(const Context& ctx, sqlite::Pool& pool, const std::string& sql,
                      std::initializer_list<detail::Param> params, std::vector<SchemaPlanRow>& out) {
  return detail::Query(ctx, pool, sql, params, [&](const Row& row) -> Result<> {
    SchemaPlanRow r;
    r.project_id = row.Text("project_id");
    r.collection = row.Text("collection");
    r.field_name = row.Text("field_name");
    r.pg_column = row.Text("pg_column");
    r.pg_type = row.Text("pg_type");
    r.strategy = row.Text("strategy");
    r.is_pk = row.Bool("is_pk");
    r.nullable = row.Bool("nullable");
    r.overridden = row.Bool("overridden");
    r.seen = row.Bool("seen");
    auto created = row.Time("created_at");
    if (!created) return Unexpected(std::move(created.error()));
    r.created_at = *created;
    out.push_back(std::move(r));
    return {};
  });
}

}  // namespace

namespace {

// The upsert of one plan row: a row the user overrode keeps the user's
// choices, any other row takes the new analysis; the first save's created_at
// stays.
constexpr const char* kUpsertPlanRow =
    "INSERT INTO schema_plans (project_id, collection, field_name, pg_column, pg_type, strategy, is_pk, nullable, "
    "overridden, created_at, seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (project_id, collection, field_name) DO UPDATE SET "
    "pg_column = CASE WHEN schema_plans.overridden = 1 THEN schema_plans.pg_column ELSE excluded.pg_column END, "
    "pg_type = CASE WHEN schema_plans.overridden = 1 THEN schema_plans.pg_type ELSE excluded.pg_type END, "
    "strategy = CASE WHEN schema_plans.overridden = 1 THEN schema_plans.strategy ELSE excluded.strategy END, "
    "is_pk = CASE WHEN schema_plans.overridden = 1 THEN schema_plans.is_pk ELSE excluded.is_pk END, "
    "nullable = CASE WHEN schema_plans.overridden = 1 THEN schema_plans.nullable ELSE excluded.nullable END, "
    "overridden = schema_plans.overridden, seen = excluded.seen";

Result<> upsertPlanRows(sqlite::Conn& conn, const std::vector<SchemaPlanRow>& rows) {
  if (rows.empty()) return {};
  auto st = conn.Prepare(kUpsertPlanRow);
  if (!st) return Wrap(std::move(st.error()), "save plan row {}.{}", rows.front().collection, rows.front().field_name);
  const Timestamp now = Now();
  for (const auto& row : rows) {
    const Timestamp created = row.created_at.IsZero() ? now : row.created_at;
    auto r = detail::Bind(*st, {row.project_id, row.collection, row.field_name, row.pg_column, row.pg_type,
                                row.strategy, Flag(row.is_pk), Flag(row.nullable), Flag(row.overridden), created,
                                Flag(row.seen)});
    if (r) r = st->Run();
    if (r) r = st->Reset();
    if (!r) return Wrap(std::move(r.error()), "save plan row {}.{}", row.collection, row.field_name);
  }
  return {};
}

}  // namespace

Result<> MetaDB::SavePlan(const Context& ctx, const std::vector<SchemaPlanRow>& rows) {
  if (rows.empty()) return ctx.Check("save plan");
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "save plan begin tx");
  sqlite::Conn& conn = **lease;
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "save plan begin tx");
  if (auto r = upsertPlanRows(conn, rows); !r) return r;
  return tx->Commit();
}

Result<> MetaDB::SaveCollectionPlan(const Context& ctx, const std::string& project_id, const std::string& collection,
                                    const std::vector<SchemaPlanRow>& rows, const std::vector<std::string>& unplanned) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "save plan begin tx");
  sqlite::Conn& conn = **lease;
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "save plan begin tx");
  // Every stored row is unseen until this analysis names it.
  if (auto r = detail::ExecOn(conn, "UPDATE schema_plans SET seen = 0 WHERE project_id = ? AND collection = ?",
                              {project_id, collection});
      !r)
    return Wrap(std::move(r.error()), "save plan {}/{}", project_id, collection);
  if (auto r = upsertPlanRows(conn, rows); !r) return r;
  // Fields seen but no longer planned lose the rows an analysis made; the
  // user's own rows stay.
  if (!unplanned.empty()) {
    auto del = conn.Prepare(
        "DELETE FROM schema_plans WHERE project_id = ? AND collection = ? AND field_name = ? AND overridden = 0");
    auto keep = conn.Prepare(
        "UPDATE schema_plans SET seen = 1 WHERE project_id = ? AND collection = ? AND field_name = ?");
    if (!del) return Wrap(std::move(del.error()), "save plan {}/{}", project_id, collection);
    if (!keep) return Wrap(std::move(keep.error()), "save plan {}/{}", project_id, collection);
    for (const auto& field : unplanned) {
      for (auto* st : {&*del, &*keep}) {
        auto r = detail::Bind(*st, {project_id, collection, field});
        if (r) r = st->Run();
        if (r) r = st->Reset();
        if (!r) return Wrap(std::move(r.error()), "save plan row {}.{}", collection, field);
      }
    }
  }
  return tx->Commit();
}

Result<> MetaDB::ReplacePlans(const Context& ctx, const std::string& project_id,
                              const std::vector<SchemaPlanRow>& rows) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "replace plan begin tx");
  sqlite::Conn& conn = **lease;
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "replace plan begin tx");
  std::set<std::string> collections;
  for (const auto& r : rows) collections.insert(r.collection);
  for (const auto& c : collections) {
    if (auto r = detail::ExecOn(conn, "DELETE FROM schema_plans WHERE project_id = ? AND collection = ?", {project_id, c});
        !r)
      return Wrap(std::move(r.error()), "delete plan {}/{}", project_id, c);
  }
  if (auto r = upsertPlanRows(conn, rows); !r) return r;
  return tx->Commit();
}

// Stores the user's choices for one field and marks the row overridden, which makes later SavePlan
// calls leave them alone. All five columns are replaced together, so updates must hold the full
// set and not just the changed ones: an empty pg_type is stored as empty. Its own ids, flag and
// creation time are not used.
Result<> MetaDB::OverridePlan(const Context& ctx, const std::string& project_id, const std::string& collection,
                              const std::string& field_name, const SchemaPlanRow& updates) {
  auto r = detail::Exec(ctx, *pool_,
                        "UPDATE schema_plans SET pg_column = ?, pg_type = ?, strategy = ?, is_pk = ?, nullable = ?, "
                        "overridden = 1 WHERE project_id = ? AND collection = ? AND field_name = ?",
                        {updates.pg_column, updates.pg_type, updates.strategy, Flag(updates.is_pk),
                         Flag(updates.nullable), project_id, collection, field_name});
  if (!r) return Wrap(std::move(r.error()), "override plan {}.{}", collection, field_name);
  return {};
}

// One collection's fields in name order. A collection without a plan gives an empty list and not
// an error.
Result<std::vector<SchemaPlanRow>> MetaDB::GetPlan(const Context& ctx, const std::string& project_id,
                                                   const std::string& collection) {
  std::vector<SchemaPlanRow> out;
  auto r = readPlanRows(ctx, *pool_,
                        std::string(kPlanColumns) + "WHERE project_id = ? AND collection = ? ORDER BY field_name",
                        {project_id, collection}, out);
  if (!r) return Wrap(std::move(r.error()), "get plan {}/{}", project_id, collection);
  return out;
}

// Sorting by collection first keeps the fields of each collection next to each other, so a caller
// can group them in one pass.
Result<std::vector<SchemaPlanRow>> MetaDB::GetPlanForProject(const Context& ctx, const std::string& project_id) {
  std::vector<SchemaPlanRow> out;
  auto r = readPlanRows(ctx, *pool_, std::string(kPlanColumns) + "WHERE project_id = ? ORDER BY collection, field_name",
                        {project_id}, out);
  if (!r) return Wrap(std::move(r.error()), "get plan for project {}", project_id);
  return out;
}

// Collections have no table of their own here: a name is listed as long as at least one field row
// has it, and disappears with DeletePlan.
Result<std::vector<std::string>> MetaDB::ListPlanCollections(const Context& ctx, const std::string& project_id) {
  std::vector<std::string> out;
  auto r = detail::Query(ctx, *pool_,
                         "SELECT DISTINCT collection FROM schema_plans WHERE project_id = ? ORDER BY collection",
                         {project_id}, [&](const Row& row) -> Result<> {
                           out.push_back(row.TextAt(0));
                           return {};
                         });
  if (!r) return Wrap(std::move(r.error()), "list plan collections");
  return out;
}

// Removes the user's overrides along with the analysed rows, so the next SavePlan inserts the
// collection afresh, with the flags it brings.
Result<> MetaDB::DeletePlan(const Context& ctx, const std::string& project_id, const std::string& collection) {
  auto r = detail::Exec(ctx, *pool_, "DELETE FROM schema_plans WHERE project_id = ? AND collection = ?",
                        {project_id, collection});
  if (!r) return Wrap(std::move(r.error()), "delete plan {}/{}", project_id, collection);
  return {};
}

// DeleteProject runs this same statement itself, because it must happen on the connection that
// holds its transaction, while this method works through the pool.
Result<> MetaDB::DeleteAllPlans(const Context& ctx, const std::string& project_id) {
  auto r = detail::Exec(ctx, *pool_, "DELETE FROM schema_plans WHERE project_id = ?", {project_id});
  if (!r) return Wrap(std::move(r.error()), "delete all plans {}", project_id);
  return {};
}

}  // namespace tavrin::state
