// The schema of the tables of every user schema read from the system catalogs: four
// statements answer every table at once (columns, indexes, foreign keys,
// checks), so reading a database of thousands of tables costs a handful of
// round trips instead of several per table. The standard information_schema
// views are avoided on purpose: they match constraints by name across the
// whole schema (so each per-table read scans every constraint of the
// database), and they hide keys and constraints from a user who may only read.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "adapters/postgres/postgres.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// The names of a JSON array text of strings, in order.
std::vector<std::string> jsonNames(std::string_view text) {
  std::vector<std::string> out;
  if (auto parsed = json::Parse(text); parsed && parsed->is_array())
    for (const auto& v : *parsed)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Which tables a statement reads: every plain or partitioned table of the
// user schemas (a partition's rows belong to its partitioned table), or the
// one named by $1 (its schema) and $2.
struct Scope {
  std::string where;  // a condition on the pg_class row aliased c and its pg_namespace row n
  std::vector<std::string> values;  // its parameters
};

Scope scopeOf(const std::string* table) {
  if (!table) return Scope{"c.relkind IN ('r', 'p') AND NOT c.relispartition AND " + UserSchemaSql("n"), {}};
  // quote_ident keeps mixed-case names and names that need quoting intact; a
  // table that does not exist fails the statement.
  const TableName t = SplitTableName(*table);
  return Scope{"c.oid = " + RegclassParams(1), {t.schema, t.table}};
}

// The table's name as the adapters carry it, and the join that gives it.
const std::string kTableName = TableNameSql("c", "n");
constexpr const char* kJoinSchema = "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace ";

// The rules of pg_constraint.confupdtype/confdeltype in their SQL words.
constexpr const char* kRuleWords =
    "CASE {} WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' "
    "WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END";

// The catalog statements, each returning the table's name first.
std::string columnsSql(const Scope& s) {
  return fmt::format(
      "SELECT {}, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
      "pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity <> '', "
      // A domain's base type; an enum's labels (of the column's type or of its
      // domain's base type), in order.
      "CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END, "
      "(SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e "
      " WHERE e.enumtypid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END), "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conrelid = c.oid AND k.contype = 'p' "
      "        AND a.attnum = ANY (k.conkey)), "
      // A domain's CHECKs, each [name, expression], the expression naming VALUE.
      "(SELECT json_agg(json_build_array(k.conname, substring(pg_catalog.pg_get_constraintdef(k.oid) FROM 7)) "
      "        ORDER BY k.conname) FROM pg_catalog.pg_constraint k WHERE k.contypid = t.oid AND k.contype = 'c') "
      "FROM pg_catalog.pg_class c {}JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
      "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
      "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE {} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY 1, a.attnum",
      kTableName, kJoinSchema, s.where);
}

// Indexes other than the primary key's, with their columns in index order.
// One that its columns do not describe (on expressions, partial, or of a
// method other than a B-tree) comes with its statement instead.
std::string indexesSql(const Scope& s) {
  return fmt::format(
      "SELECT {}, i.relname, ix.indisunique, "
      "CASE WHEN ix.indexprs IS NULL THEN (SELECT json_agg(a.attname ORDER BY k.pos) "
      "  FROM generate_subscripts(ix.indkey, 1) AS k(pos) "
      "  JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = ix.indkey[k.pos]) END, "
      "CASE WHEN ix.indexprs IS NOT NULL OR ix.indpred IS NOT NULL OR am.amname <> 'btree' "
      "  THEN pg_catalog.pg_get_indexdef(ix.indexrelid) END "
      "FROM pg_catalog.pg_class c {}JOIN pg_catalog.pg_index ix ON ix.indrelid = c.oid "
      "JOIN pg_catalog.pg_class i ON i.oid = ix.indexrelid "
      "JOIN pg_catalog.pg_am am ON am.oid = i.relam "
      "WHERE {} AND c.relkind = 'r' AND NOT ix.indisprimary "
      // A UNIQUE or EXCLUDE constraint's index comes with the constraint.
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint x WHERE x.conindid = ix.indexrelid "
      "                AND x.contype = 'x') "
      "ORDER BY 1, i.relname",
      kTableName, kJoinSchema, s.where);
}

// Each foreign key's column pairs in key order. A key that references a
// partitioned table has copies on the same table for each of its partitions
// (their parent is the key itself); only the key is listed.
std::string foreignKeysSql(const Scope& s) {
  return fmt::format(
      "SELECT {}, k.conname, a.attname, {}, ra.attname, {}, {} "
      "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid {}"
      "JOIN pg_catalog.pg_class r ON r.oid = k.confrelid "
      "JOIN pg_catalog.pg_namespace rn ON rn.oid = r.relnamespace "
      "CROSS JOIN LATERAL unnest(k.conkey, k.confkey) WITH ORDINALITY AS u(col, ref, pos) "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.col "
      "JOIN pg_catalog.pg_attribute ra ON ra.attrelid = k.confrelid AND ra.attnum = u.ref "
      "WHERE {} AND k.contype = 'f' AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint p "
      "  WHERE p.oid = k.conparentid AND p.conrelid = k.conrelid) "
      "ORDER BY 1, k.conname, u.pos",
      kTableName, TableNameSql("r", "rn"), fmt::format(fmt::runtime(kRuleWords), "k.confupdtype"),
      fmt::format(fmt::runtime(kRuleWords), "k.confdeltype"), kJoinSchema, s.where);
}

// Check constraints as "(expression)", as the standard views give them.
std::string checksSql(const Scope& s) {
  return fmt::format(
      "SELECT {}, k.conname, substring(pg_catalog.pg_get_constraintdef(k.oid) FROM 7) "
      "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid {}"
      "WHERE {} AND k.contype = 'c' ORDER BY 1, k.conname",
      kTableName, kJoinSchema, s.where);
}

// The schemas of `tables`, in their order: of the one table `only` names, or
// of tables of the whole schema.
Result<std::vector<TableSchema>> readCatalog(const Context& ctx, const Server& db, const std::vector<std::string>& tables,
                                             const std::string* only) {
  const Scope scope = scopeOf(only);
  const std::vector<pg::Param> params(scope.values.begin(), scope.values.end());
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // Every statement's rows land in the schema of their table; rows of tables
  // not asked for are dropped.
  std::map<std::string, TableSchema, std::less<>> by_name;
  for (const auto& t : tables) by_name[t].name = t;
  auto schemaOf = [&](std::string_view name) -> TableSchema* {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &it->second;
  };

  auto columns = (*conn)->Query(columnsSql(scope), params);
  if (!columns) return Wrap(std::move(columns.error()), "columns");
  for (int r = 0; r < columns->RowCount(); ++r) {
    TableSchema* t = schemaOf(columns->Get(r, 0));
    if (!t) continue;
    ColumnDef c;
    c.name = columns->Get(r, 1);
    c.type = columns->Get(r, 2);
    c.nullable = !columns->Get(r, 3).starts_with('t');
    c.default_value = columns->GetOptional(r, 4);
    c.auto_increment = columns->Get(r, 5).starts_with('t');
    if (auto base = columns->GetOptional(r, 6)) c.base_type = *base;
    if (auto labels = columns->GetOptional(r, 7)) c.enum_labels = jsonNames(*labels);
    c.primary_key = columns->Get(r, 8).starts_with('t');
    if (auto checks = columns->GetOptional(r, 9)) {
      if (auto parsed = json::Parse(*checks); parsed && parsed->is_array())
        for (const auto& pair : *parsed)
          if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
            c.domain_checks.push_back(CheckConstraint{pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    t->columns.push_back(std::move(c));
  }

  auto indexes = (*conn)->Query(indexesSql(scope), params);
  if (!indexes) return Wrap(std::move(indexes.error()), "indexes");
  for (int r = 0; r < indexes->RowCount(); ++r) {
    TableSchema* t = schemaOf(indexes->Get(r, 0));
    if (!t) continue;
    IndexDef idx{std::string(indexes->Get(r, 1)), jsonNames(indexes->Get(r, 3)), indexes->Get(r, 2).starts_with('t')};
    if (auto statement = indexes->GetOptional(r, 4)) {
      idx.kind = "statement";
      idx.definition = *statement;
    }
    t->indexes.push_back(std::move(idx));
  }

  auto fks = (*conn)->Query(foreignKeysSql(scope), params);
  if (!fks) return Wrap(std::move(fks.error()), "foreign keys");
  std::map<std::string, std::vector<ForeignKeyRow>, std::less<>> fk_rows;
  for (int r = 0; r < fks->RowCount(); ++r) {
    fk_rows[std::string(fks->Get(r, 0))].push_back(
        ForeignKeyRow{std::string(fks->Get(r, 1)), std::string(fks->Get(r, 2)), std::string(fks->Get(r, 3)),
                      std::string(fks->Get(r, 4)), std::string(fks->Get(r, 5)), std::string(fks->Get(r, 6))});
  }
  for (auto& [name, rows] : fk_rows)
    if (TableSchema* t = schemaOf(name)) t->foreign_keys = GroupForeignKeys(rows);

  auto checks = (*conn)->Query(checksSql(scope), params);
  if (!checks) return Wrap(std::move(checks.error()), "check constraints");
  for (int r = 0; r < checks->RowCount(); ++r) {
    TableSchema* t = schemaOf(checks->Get(r, 0));
    if (!t) continue;
    t->checks.push_back(CheckConstraint{std::string(checks->Get(r, 1)), std::string(checks->Get(r, 2))});
  }

  std::vector<TableSchema> out;
  out.reserve(tables.size());
  for (const auto& t : tables) out.push_back(std::move(by_name[t]));
  return out;
}

}  // namespace

Result<TableSchema> getSchema(const Context& ctx, const Server& db, const std::string& table) {
  auto schemas = readCatalog(ctx, db, {table}, &table);
  if (!schemas) return Wrap(std::move(schemas.error()), "postgres schema({})", table);
  return std::move(schemas->front());
}

Result<std::map<std::string, std::vector<ColumnType>>> listColumnTypes(const Context& ctx, const Server& db) {
  const Scope scope = scopeOf(nullptr);
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  auto rows = (*conn)->Query(fmt::format("SELECT {}, a.attname, a.atttypid, {} FROM pg_catalog.pg_class c {}"
                                         "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid "
                                         "WHERE {} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY 1, a.attnum",
                                         kTableName, kGeneratedSql, kJoinSchema, scope.where));
  if (!rows) return Wrap(std::move(rows.error()), "column types");
  std::map<std::string, std::vector<ColumnType>> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    ColumnType c{std::string(rows->Get(r, 1)), 0, rows->Get(r, 3).starts_with('t')};
    const std::string_view oid = rows->Get(r, 2);
    std::from_chars(oid.data(), oid.data() + oid.size(), c.type);
    out[std::string(rows->Get(r, 0))].push_back(std::move(c));
  }
  return out;
}

Result<std::vector<SchemaObjectDef>> listSchemaObjects(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "list functions");
  std::vector<SchemaObjectDef> out;
  // User functions and procedures (not aggregates, nor those an extension
  // brings); a server older than procedures has no prokind.
  auto functions = (*conn)->Query(fmt::format(
      "SELECT name, kind, pg_catalog.pg_get_functiondef(oid) FROM ("
      "  SELECT p.oid, CASE WHEN n.nspname = 'public' THEN p.proname::text ELSE n.nspname || '.' || p.proname END "
      "    AS name, COALESCE(to_jsonb(p) ->> 'prokind', CASE WHEN to_jsonb(p) ->> 'proisagg' = 'true' THEN 'a' "
      "    ELSE 'f' END) AS kind "
      "  FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "  WHERE {} AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_proc'::regclass "
      "    AND d.objid = p.oid AND d.deptype = 'e')) f "
      "WHERE kind IN ('f', 'p') ORDER BY name, oid",
      UserSchemaSql("n")));
  if (!functions) return Wrap(std::move(functions.error()), "list functions");
  for (int r = 0; r < functions->RowCount(); ++r)
    out.push_back(SchemaObjectDef{.kind = functions->Get(r, 1) == "p" ? "procedure" : "function",
                                  .name = std::string(functions->Get(r, 0)),
                                  .definition = std::string(functions->Get(r, 2))});
  // Triggers of tables (a partition's copies of its table's trigger are not
  // listed), in the order they fire: by name.
  auto triggers = (*conn)->Query(fmt::format(
      "SELECT {}, t.tgname, pg_catalog.pg_get_triggerdef(t.oid) FROM pg_catalog.pg_trigger t "
      "JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid {}"
      "WHERE {} AND NOT t.tgisinternal AND COALESCE((to_jsonb(t) ->> 'tgparentid')::oid, 0) = 0 "
      "ORDER BY 1, t.tgname",
      kTableName, kJoinSchema, UserSchemaSql("n")));
  if (!triggers) return Wrap(std::move(triggers.error()), "list triggers");
  for (int r = 0; r < triggers->RowCount(); ++r)
    out.push_back(SchemaObjectDef{.kind = "trigger", .name = std::string(triggers->Get(r, 1)),
                                  .table = std::string(triggers->Get(r, 0)),
                                  .definition = std::string(triggers->Get(r, 2))});
  return out;
}

Result<std::vector<TableSchema>> listSchemas(const Context& ctx, const Server& db) {
  auto names = listTables(ctx, db);
  if (!names) return Unexpected(std::move(names.error()));
  auto schemas = readCatalog(ctx, db, *names, nullptr);
  if (!schemas) return Wrap(std::move(schemas.error()), "postgres schemas");
  return schemas;
}

}  // namespace tavrin::adapters::postgres
