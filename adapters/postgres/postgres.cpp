#include "adapters/postgres/postgres.h"

#include <charconv>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

constexpr int64_t kDefaultPort = 5432;

// A keyword/value value, single-quoted with backslash escapes when it would not
// survive as a bare word.
std::string kvValue(std::string_view v) {
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '\'' || c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      plain = false;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

Result<pg::Rows> queryParams(const Context& ctx, pg::Pool& db, std::string_view sql, const std::string& table) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const pg::Param params[] = {table};
  return (*conn)->Query(sql, params);
}

// The first value of the first row of a statement's result.
Result<std::optional<std::string>> scalar(const Context& ctx, pg::Pool& db, std::string_view sql) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  auto rows = (*conn)->Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (rows->RowCount() < 1 || rows->ColumnCount() < 1) return Fail("{}: no rows in result set", sql);
  return rows->GetOptional(0, 0);
}

}  // namespace

const Dialect& dialect() {
  static const Dialect d{QuoteDouble, [](int n) { return "$" + std::to_string(n); }};
  return d;
}

std::string buildDSN(const ConnectionConfig& c) {
  if (!c.dsn.empty()) return c.dsn;
  return fmt::format("host={} port={} dbname={} user={} password={} sslmode={}", kvValue(c.host),
                     c.port == 0 ? kDefaultPort : c.port, kvValue(c.database), kvValue(c.username),
                     kvValue(c.password), kvValue(c.ssl_mode.empty() ? "disable" : c.ssl_mode));
}

Result<> connectPool(const Context& ctx, const ConnectionConfig& config, std::unique_ptr<pg::Pool>& pool,
                     std::string setup) {
  pool = std::make_unique<pg::Pool>(pg::Options(buildDSN(config), std::move(setup)));
  return pool->Ping(ctx);
}

Result<std::vector<std::string>> listTables(const Context& ctx, pg::Pool& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "postgres list tables");
  auto rows = (*conn)->Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND table_type = 'BASE TABLE' "
      "ORDER BY table_name");
  if (!rows) return Wrap(std::move(rows.error()), "postgres list tables");
  std::vector<std::string> out;
  for (int r = 0; r < rows->RowCount(); ++r) out.emplace_back(rows->Get(r, 0));
  return out;
}

Result<std::vector<std::string>> getPrimaryKey(const Context& ctx, pg::Pool& db, const std::string& table) {
  // Ordered by the key's own column order, which keyset paging relies on.
  auto rows = queryParams(
      ctx, db,
      "SELECT kcu.column_name FROM information_schema.key_column_usage kcu "
      "JOIN information_schema.table_constraints tc ON tc.constraint_name = kcu.constraint_name "
      "AND tc.table_schema = kcu.table_schema "
      "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = 'public' AND tc.table_name = $1 "
      "AND kcu.table_name = $1 ORDER BY kcu.ordinal_position",
      table);
  if (!rows) return Wrap(std::move(rows.error()), "postgres primary keys({})", table);
  std::vector<std::string> out;
  for (int r = 0; r < rows->RowCount(); ++r) out.emplace_back(rows->Get(r, 0));
  return out;
}

Result<TableSchema> getSchema(const Context& ctx, pg::Pool& db, const std::string& table) {
  auto pk = getPrimaryKey(ctx, db, table);
  if (!pk) return Unexpected(std::move(pk.error()));
  // quote_ident keeps mixed-case names and names that need quoting intact.
  auto rows = queryParams(
      ctx, db,
      "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), "
      "CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END, pg_catalog.pg_get_expr(d.adbin, d.adrelid), "
      // Identity columns, a domain's base type, an enum's labels (of the
      // column's type or of its domain's base type), in order.
      "a.attidentity <> '', "
      "CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END, "
      "(SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e "
      " WHERE e.enumtypid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END) "
      "FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
      "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
      "WHERE a.attrelid = ('public.' || quote_ident($1))::regclass AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY a.attnum",
      table);
  if (!rows) return Wrap(std::move(rows.error()), "postgres schema({})", table);
  TableSchema schema;
  schema.name = table;
  for (int r = 0; r < rows->RowCount(); ++r) {
    ColumnDef c;
    c.name = rows->Get(r, 0);
    c.type = rows->Get(r, 1);
    c.nullable = rows->Get(r, 2) == "YES";
    c.primary_key = std::find(pk->begin(), pk->end(), c.name) != pk->end();
    c.default_value = rows->GetOptional(r, 3);
    c.auto_increment = rows->Get(r, 4) == "t";
    if (auto base = rows->GetOptional(r, 5)) c.base_type = *base;
    if (auto labels = rows->GetOptional(r, 6)) {
      if (auto parsed = json::Parse(*labels); parsed && parsed->is_array())
        for (const auto& l : *parsed)
          if (l.is_string()) c.enum_labels.push_back(l.get<std::string>());
    }
    schema.columns.push_back(std::move(c));
  }
  auto indexes = getIndexes(ctx, db, table);
  if (!indexes) return Unexpected(std::move(indexes.error()));
  schema.indexes = std::move(*indexes);
  auto fks = getForeignKeys(ctx, db, table);
  if (!fks) return Unexpected(std::move(fks.error()));
  schema.foreign_keys = std::move(*fks);
  auto checks = getCheckConstraints(ctx, db, table);
  if (!checks) return Unexpected(std::move(checks.error()));
  schema.checks = std::move(*checks);
  return schema;
}

Result<std::vector<std::pair<std::string, Oid>>> getColumnTypes(const Context& ctx, pg::Pool& db,
                                                                 const std::string& table) {
  auto rows = queryParams(ctx, db,
                          "SELECT a.attname, a.atttypid FROM pg_catalog.pg_attribute a "
                          "WHERE a.attrelid = ('public.' || quote_ident($1))::regclass AND a.attnum > 0 "
                          "AND NOT a.attisdropped ORDER BY a.attnum",
                          table);
  if (!rows) return Wrap(std::move(rows.error()), "column types of {}", table);
  std::vector<std::pair<std::string, Oid>> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    Oid type = 0;
    const std::string_view oid = rows->Get(r, 1);
    std::from_chars(oid.data(), oid.data() + oid.size(), type);
    out.emplace_back(rows->Get(r, 0), type);
  }
  return out;
}

Result<std::vector<IndexDef>> getIndexes(const Context& ctx, pg::Pool& db, const std::string& table) {
  auto rows = queryParams(
      ctx, db,
      "SELECT i.relname AS index_name, ix.indisunique AS is_unique, "
      "string_agg(a.attname, ',' ORDER BY k.pos) AS columns "
      "FROM pg_class t JOIN pg_index ix ON ix.indrelid = t.oid JOIN pg_class i ON i.oid = ix.indexrelid "
      "JOIN pg_namespace n ON n.oid = t.relnamespace JOIN generate_subscripts(ix.indkey, 1) AS k(pos) ON true "
      "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ix.indkey[k.pos] "
      "WHERE n.nspname = 'public' AND t.relname = $1 AND t.relkind = 'r' AND NOT ix.indisprimary "
      "AND ix.indkey[k.pos] != 0 GROUP BY i.relname, ix.indisunique ORDER BY i.relname",
      table);
  if (!rows) return Wrap(std::move(rows.error()), "postgres indexes({})", table);
  std::vector<IndexDef> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    IndexDef idx;
    idx.name = rows->Get(r, 0);
    idx.unique = rows->Get(r, 1).starts_with('t');
    idx.columns = Split(rows->Get(r, 2), ",");
    out.push_back(std::move(idx));
  }
  return out;
}

Result<std::vector<ForeignKey>> getForeignKeys(const Context& ctx, pg::Pool& db, const std::string& table) {
  // The parent column of each child column is the one at the same position of
  // the referenced unique or primary-key constraint.
  auto rows = queryParams(
      ctx, db,
      "SELECT rc.constraint_name, kcu.column_name, ccu.table_name, ccu.column_name, rc.update_rule, "
      "rc.delete_rule "
      "FROM information_schema.referential_constraints rc "
      "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = rc.constraint_name "
      "AND kcu.constraint_schema = rc.constraint_schema "
      "JOIN information_schema.key_column_usage ccu ON ccu.constraint_name = rc.unique_constraint_name "
      "AND ccu.constraint_schema = rc.unique_constraint_schema "
      "AND ccu.ordinal_position = kcu.position_in_unique_constraint "
      "WHERE rc.constraint_schema = 'public' AND kcu.table_name = $1 "
      "ORDER BY rc.constraint_name, kcu.ordinal_position",
      table);
  if (!rows) return Wrap(std::move(rows.error()), "postgres foreign keys({})", table);
  std::vector<ForeignKeyRow> fk_rows;
  for (int r = 0; r < rows->RowCount(); ++r) {
    fk_rows.push_back(ForeignKeyRow{std::string(rows->Get(r, 0)), std::string(rows->Get(r, 1)),
                                    std::string(rows->Get(r, 2)), std::string(rows->Get(r, 3)),
                                    std::string(rows->Get(r, 4)), std::string(rows->Get(r, 5))});
  }
  return GroupForeignKeys(fk_rows);
}

Result<std::vector<CheckConstraint>> getCheckConstraints(const Context& ctx, pg::Pool& db, const std::string& table) {
  auto rows = queryParams(
      ctx, db,
      "SELECT cc.constraint_name, cc.check_clause FROM information_schema.check_constraints cc "
      "JOIN information_schema.table_constraints tc ON tc.constraint_name = cc.constraint_name "
      "AND tc.constraint_schema = cc.constraint_schema "
      "WHERE tc.table_schema = 'public' AND tc.table_name = $1 AND tc.constraint_type = 'CHECK' "
      "AND cc.check_clause NOT LIKE '% IS NOT NULL' ORDER BY cc.constraint_name",
      table);
  if (!rows) return Wrap(std::move(rows.error()), "postgres check constraints({})", table);
  std::vector<CheckConstraint> out;
  for (int r = 0; r < rows->RowCount(); ++r)
    out.push_back(CheckConstraint{std::string(rows->Get(r, 0)), std::string(rows->Get(r, 1))});
  return out;
}

Result<std::vector<TableSchema>> listSchemas(const Context& ctx, pg::Pool& db) {
  auto names = listTables(ctx, db);
  if (!names) return Unexpected(std::move(names.error()));
  std::vector<TableSchema> out;
  for (const auto& name : *names) {
    auto schema = getSchema(ctx, db, name);
    if (!schema) return Unexpected(std::move(schema.error()));
    out.push_back(std::move(*schema));
  }
  return out;
}

PermissionCheck checkPermissions(const Context& ctx, pg::Pool& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) {
    PermissionCheck pc;
    pc.errors.push_back("read check failed: " + conn.error().message());
    return pc;
  }
  // The temporary table lives on this one connection, so every step uses it.
  pg::Conn& c = **conn;
  return ProbePermissions(ProbeSteps{
      [&] { return c.Exec("SELECT 1 FROM information_schema.tables LIMIT 1"); },
      [&] { return c.Exec("CREATE TEMP TABLE IF NOT EXISTS _tavrin_probe (id SERIAL PRIMARY KEY)"); },
      [&] { return c.Exec("INSERT INTO _tavrin_probe DEFAULT VALUES"); },
      [&] { return c.Exec("DROP TABLE IF EXISTS _tavrin_probe"); },
  });
}

DatabaseInfo getInfo(const Context& ctx, pg::Pool& db, const ConnectionConfig& config) {
  DatabaseInfo info;
  info.type = "PostgreSQL";
  if (auto v = scalar(ctx, db, "SHOW server_version"); v && *v) info.version = **v;
  if (auto v = scalar(ctx, db, "SELECT current_database()"); v && *v) info.database = **v;
  if (!config.host.empty()) {
    info.host = fmt::format("{}:{}", config.host, config.port == 0 ? kDefaultPort : config.port);
  } else if (auto conn = db.Acquire(ctx)) {
    auto rows = (*conn)->Query("SELECT inet_server_addr(), inet_server_port()");
    if (rows && rows->RowCount() > 0 && !rows->IsNull(0, 0))
      info.host = fmt::format("{}:{}", rows->Get(0, 0), rows->Get(0, 1));
  }
  if (auto names = listTables(ctx, db)) info.tables = static_cast<int64_t>(names->size());
  if (auto v = scalar(ctx, db, "SELECT pg_database_size(current_database())"); v && *v) {
    int64_t size = 0;
    if (ParseInt64(**v, size)) {
      info.size_bytes = size;
      info.size_human = HumanSize(size);
    }
  }
  if (auto v = scalar(ctx, db, "SHOW ssl"); v) info.ssl = (*v && **v == "on") ? "enabled" : "disabled";
  return info;
}

}  // namespace tavrin::adapters::postgres
