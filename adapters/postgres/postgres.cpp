#include "adapters/postgres/postgres.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "adapters/postgres/codec.h"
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

// A statement whose $1 and $2 are the schema and the name of `table`.
Result<pg::Rows> queryTable(const Context& ctx, const Server& db, std::string_view sql, const std::string& table) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const TableName t = SplitTableName(table);
  const pg::Param params[] = {t.schema, t.table};
  return (*conn)->Query(sql, params);
}

// The first value of the first row of a statement's result.
Result<std::optional<std::string>> scalar(const Context& ctx, const Server& db, std::string_view sql) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  auto rows = (*conn)->Query(sql);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (rows->RowCount() < 1 || rows->ColumnCount() < 1) return Fail("{}: no rows in result set", sql);
  return rows->GetOptional(0, 0);
}

}  // namespace

const Dialect& dialect() {
  static const Dialect d{
      .quote = QuoteDouble,
      .placeholder = [](int n) { return "$" + std::to_string(n); },
      .quote_table = [](std::string_view name) { return QuoteTable(name); },
      // Defaults and serial columns come as this server writes them.
      .column_definition =
          [](const ColumnDef& c, bool) {
            std::string def = mapTypeToPostgres(c.type);
            if (!c.nullable) def += " NOT NULL";
            if (c.default_value) def += " DEFAULT " + *c.default_value;
            return def;
          },
      // A row whose key is taken gets the new values of every other column;
      // without a key, a row that breaks any unique index is left out.
      .upsert_clause =
          [](std::span<const std::string> columns, std::span<const std::string> key) -> std::string {
            if (key.empty()) return "ON CONFLICT DO NOTHING";
            std::vector<std::string> updates;
            for (const auto& n : columns)
              if (std::find(key.begin(), key.end(), n) == key.end())
                updates.push_back(QuoteDouble(n) + " = EXCLUDED." + QuoteDouble(n));
            return "ON CONFLICT (" + QuoteList(dialect(), key) + ")" +
                   (updates.empty() ? " DO NOTHING" : " DO UPDATE SET " + Join(updates, ", "));
          },
  };
  return d;
}

TableName SplitTableName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {"public", std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string QuoteTable(std::string_view name) {
  const TableName t = SplitTableName(name);
  return QuoteDouble(t.schema) + "." + QuoteDouble(t.table);
}

std::string RegclassParams(int n) {
  return fmt::format("(quote_ident(${}) || '.' || quote_ident(${}))::regclass", n, n + 1);
}

std::string TableNameSql(std::string_view rel, std::string_view ns) {
  return fmt::format("CASE WHEN {1}.nspname = 'public' AND strpos({0}.relname, '.') = 0 THEN {0}.relname::text "
                     "ELSE {1}.nspname || '.' || {0}.relname END",
                     rel, ns);
}

std::string UserSchemaSql(std::string_view ns) {
  return fmt::format("{0}.nspname NOT IN ('pg_catalog', 'information_schema') AND {0}.nspname NOT LIKE 'pg\\_%'", ns);
}

std::string buildDSN(const ConnectionConfig& c) {
  if (!c.dsn.empty()) return c.dsn;
  return fmt::format("host={} port={} dbname={} user={} password={} sslmode={}", kvValue(c.host),
                     c.port == 0 ? kDefaultPort : c.port, kvValue(c.database), kvValue(c.username),
                     kvValue(c.password), kvValue(c.ssl_mode.empty() ? "disable" : c.ssl_mode));
}

Result<> connectPool(const Context& ctx, const ConnectionConfig& config, Server& server, std::string setup) {
  server.Open(std::make_unique<pg::Pool>(pg::Options(buildDSN(config), std::move(setup))));
  return server.Ping(ctx);
}

Result<std::vector<std::string>> listTables(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "postgres list tables");
  // The standard view lists only the tables the user holds some right on. A
  // partition is left out: its rows are read through its partitioned table,
  // which the view lists as well.
  auto rows = (*conn)->Query(
      "SELECT CASE WHEN table_schema = 'public' AND strpos(table_name, '.') = 0 THEN table_name::text "
      "ELSE table_schema || '.' || table_name END "
      "FROM information_schema.tables WHERE table_type = 'BASE TABLE' AND table_schema NOT IN ('pg_catalog', "
      "'information_schema') AND table_schema NOT LIKE 'pg\\_%' "
      "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = table_schema AND c.relname = table_name AND c.relispartition) "
      "ORDER BY table_schema <> 'public', table_schema, table_name");
  if (!rows) return Wrap(std::move(rows.error()), "postgres list tables");
  std::vector<std::string> out;
  for (int r = 0; r < rows->RowCount(); ++r) out.emplace_back(rows->Get(r, 0));
  return out;
}

Result<int64_t> countRows(const Context& ctx, const Server& db, const std::string& table) {
  return CountRows(dialect(), db.Rows(ctx), table);
}

Result<std::vector<ColumnType>> getColumnTypes(const Context& ctx, const Server& db, const std::string& table) {
  auto rows = queryTable(ctx, db,
                         fmt::format("SELECT a.attname, a.atttypid, {} FROM pg_catalog.pg_attribute a WHERE a.attrelid = "
                                     "{} AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                                     kGeneratedSql, RegclassParams(1)),
                         table);
  if (!rows) return Wrap(std::move(rows.error()), "column types of {}", table);
  std::vector<ColumnType> out;
  for (int r = 0; r < rows->RowCount(); ++r) {
    ColumnType c{std::string(rows->Get(r, 0)), 0, rows->Get(r, 2).starts_with('t')};
    const std::string_view oid = rows->Get(r, 1);
    std::from_chars(oid.data(), oid.data() + oid.size(), c.type);
    out.push_back(std::move(c));
  }
  return out;
}

PermissionCheck checkPermissions(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return UnreachableProbe(conn.error());
  // The temporary table lives on this one connection, so every step uses it.
  pg::Conn& c = **conn;
  return ProbePermissions(ProbeSteps{
      [&] { return c.Exec("SELECT 1 FROM information_schema.tables LIMIT 1"); },
      [&] { return c.Exec("CREATE TEMP TABLE IF NOT EXISTS _tavrin_probe (id SERIAL PRIMARY KEY)"); },
      [&] { return c.Exec("INSERT INTO _tavrin_probe DEFAULT VALUES"); },
      [&] { return c.Exec("DROP TABLE IF EXISTS _tavrin_probe"); },
  });
}

DatabaseInfo getInfo(const Context& ctx, const Server& db, const ConnectionConfig& config) {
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
