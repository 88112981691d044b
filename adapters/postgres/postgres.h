// What the PostgreSQL source and target share: the connection string, the
// catalog readers of every user schema, the permission probe and the database
// description. The value codec is in codec.h.
//
// A table's name carries its schema unless the schema is `public`: "orders" is
// public.orders, "sales.orders" is the table orders of the schema sales. A
// public table whose own name holds a dot is named "public.<name>", so the
// schema is always what comes before a name's first dot, when it has one.
// Statements quote both parts ("sales"."orders"); catalog statements take the
// two as parameters.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/records.h"
#include "adapters/relational.h"
#include "clients/postgres/postgres.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters::postgres {

namespace pg = tavrin::clients::postgres;

// The source and target factories ("postgres" in the registry).
std::unique_ptr<SourceAdapter> NewSource();
std::unique_ptr<TargetAdapter> NewTarget();

// Session settings of every connection the adapters open: text forms the codec
// reads, and scans that start at the table's first block.
inline constexpr const char* kSessionSetup =
    "SET client_encoding = 'UTF8'; SET DateStyle = 'ISO, MDY'; SET extra_float_digits = 3; "
    "SET bytea_output = 'hex'; SET synchronize_seqscans = off";

// Double-quote quoting, $n placeholders, and tables quoted with their schema.
const Dialect& dialect();

// A table name split into its schema ("public" when it has none) and its name.
struct TableName {
  std::string schema, table;
};
TableName SplitTableName(std::string_view name);
// "schema"."table", each part quoted.
std::string QuoteTable(std::string_view name);
// The catalog expression for the table whose schema and name are the
// parameters $n and $n+1 (an error when it does not exist).
std::string RegclassParams(int n);
// The SQL expression of the adapter's name for the pg_class row `rel` in the
// pg_namespace row `ns`.
std::string TableNameSql(std::string_view rel, std::string_view ns);
// The condition that the pg_namespace row `ns` is a user schema: not the
// system's catalogs, information schema, TOAST or temporary schemas.
std::string UserSchemaSql(std::string_view ns);

// The connection string: config.dsn verbatim when set; otherwise the keyword/value
// form "host=… port=… dbname=… user=… password=… sslmode=…" (port 5432 when 0,
// sslmode "disable" when empty), each value single-quoted with backslash escapes
// when it is empty or holds a space, a quote or a backslash.
std::string buildDSN(const ConnectionConfig& config);

// The pool a source or target holds; "postgres: not connected" before Connect.
using Server = ConnectedPool<pg::Pool>;

// Opens the pool for buildDSN(config) and pings it. The pool is kept in
// `server` even when the ping fails, so that Close can release it.
Result<> connectPool(const Context& ctx, const ConnectionConfig& config, Server& server, std::string setup = {});

// Catalog readers, each on a connection of its own from the pool.
Result<std::vector<std::string>> listTables(const Context& ctx, const Server& db);
// The schema of one table; a table that does not exist is an error.
Result<TableSchema> getSchema(const Context& ctx, const Server& db, const std::string& table);
// A column's name and type OID, and whether the server computes its values
// (a generated column, which takes no value from a write).
struct ColumnType {
  std::string name;
  Oid type = 0;
  bool generated = false;
};
// The column attribute for generated columns, as text ('' for none); read
// through the row's JSON form, so that servers older than generated columns
// read it as absent instead of failing.
inline constexpr std::string_view kGeneratedSql = "COALESCE(to_jsonb(a) ->> 'attgenerated', '') <> ''";
// Each column of a table, in column order.
Result<std::vector<ColumnType>> getColumnTypes(const Context& ctx, const Server& db, const std::string& table);
// The same for every table of listTables at once, by table name.
Result<std::map<std::string, std::vector<ColumnType>>> listColumnTypes(const Context& ctx, const Server& db);
// COUNT(*) of a table.
Result<int64_t> countRows(const Context& ctx, const Server& db, const std::string& table);
// Every table of listTables with its schema, in that order, read from the
// system catalogs in a few statements for all tables at once.
Result<std::vector<TableSchema>> listSchemas(const Context& ctx, const Server& db);

// The user's functions and procedures (by name), then the triggers of the
// tables (by table, then by name, the order they fire in), each with the
// statement that creates it (functions: CREATE OR REPLACE).
Result<std::vector<SchemaObjectDef>> listSchemaObjects(const Context& ctx, const Server& db);

// The read/create/write probe on one connection with a temporary table.
PermissionCheck checkPermissions(const Context& ctx, const Server& db);
// Type, version, host, database, table count, size and the server's SSL setting;
// each step ignores its own failure.
DatabaseInfo getInfo(const Context& ctx, const Server& db, const ConnectionConfig& config);

}  // namespace tavrin::adapters::postgres
