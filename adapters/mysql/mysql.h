// What the MySQL source and target share: the native connection string, the
// catalog readers of the connection's current database, the value codec, the
// permission probe and the database description.
//
// Table names are used unqualified in data statements and passed as parameters
// to catalog statements, which restrict themselves to DATABASE(). Where MariaDB
// and MySQL 8 report the catalog differently (column defaults, CHECK
// constraints), the readers give one form for both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/records.h"
#include "adapters/relational.h"
#include "clients/mysql/mysql.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters::mysql {

namespace my = tavrin::clients::mysql;

// The source and target factories ("mysql" in the registry).
std::unique_ptr<SourceAdapter> NewSource();
std::unique_ptr<TargetAdapter> NewTarget();

// Backtick quoting, "?" placeholders, and key values written as literals (pages
// are read with the text protocol).
const Dialect& dialect();

// The native connection string: config.dsn verbatim when it is set and does not
// begin with "mysql://"; otherwise "user:password@tcp(host:port)/database?parseTime=true"
// from the fields (port 3306 when 0, an IPv6 host in brackets). The password is
// inserted as it is (the parser reads it from the right); the user and database
// names are percent-encoded where they hold characters the form reserves. An
// sslmode of the URL asks for an encrypted connection: "require" (and "prefer")
// as tls=skip-verify (tls=preferred), "verify-ca"/"verify-full" as tls=true.
std::string buildDSN(const ConnectionConfig& config);

// A connected server: its pool ("mysql: not connected" before Connect) and what
// the catalog readers need to know of it.
struct Server : ConnectedPool<my::Pool> {
  Server() : ConnectedPool("mysql") {}
  bool mariadb = false;
  bool parse_time = true;
  int32_t zone_offset = 0;  // the session's time zone, for DATE/DATETIME values
};

// Opens the pool for buildDSN(config) ("mysql open: %w" when the string cannot
// be read) and pings it (its error unchanged). The pool is kept in `server`
// even when the ping fails, so that Close can release it.
Result<> connectServer(const Context& ctx, const ConnectionConfig& config, Server& server,
                       std::vector<std::string> setup = {});

// Catalog readers, each on a connection of its own from the pool.
Result<std::vector<std::string>> listTables(const Context& ctx, const Server& db);
Result<TableSchema> getSchema(const Context& ctx, const Server& db, const std::string& table);
Result<std::vector<IndexDef>> getIndexes(const Context& ctx, const Server& db, const std::string& table);
Result<std::vector<ForeignKey>> getForeignKeys(const Context& ctx, const Server& db, const std::string& table);
Result<std::vector<CheckConstraint>> getChecks(const Context& ctx, const Server& db, const std::string& table);
Result<std::vector<TableSchema>> listSchemas(const Context& ctx, const Server& db);
// The views of the database, each as "CREATE VIEW `v` AS <its query>" with the
// query's references to this database unqualified, so that it reads the
// tables of whatever database it is created in.
Result<std::vector<ViewDef>> listViews(const Context& ctx, const Server& db);
// The stored routines of the database (functions, then procedures, each by
// name) and its triggers (by table, in the order they fire), each as the
// statement that creates it without its DEFINER, so that it belongs to
// whoever creates it. A routine whose text the account may not read has an
// empty definition.
Result<std::vector<SchemaObjectDef>> listSchemaObjects(const Context& ctx, const Server& db);
// COUNT(*) of a table.
Result<int64_t> countRows(const Context& ctx, const Server& db, const std::string& table);

// The read/create/write probe on one connection with a temporary table.
PermissionCheck checkPermissions(const Context& ctx, const Server& db);
// Type, version, host, database, table count, size and whether this connection
// is encrypted; each step ignores its own failure.
DatabaseInfo getInfo(const Context& ctx, const Server& db, const ConnectionConfig& config);

// One value of a text-protocol result as a record value, by the column's wire
// type: integers as signed (BIGINT UNSIGNED as unsigned) 64-bit, FLOAT with
// 32-bit precision, DOUBLE, DATE/DATETIME/TIMESTAMP as timestamps in the
// session's zone (a date with a zero year, month or day stays the server's text,
// never a made-up date), character types as text (invalid UTF-8 as bytes),
// binary, BIT and spatial types as their raw bytes, everything else (DECIMAL,
// TIME, JSON, ENUM, SET) as the server's text.
Value decodeValue(const MYSQL_FIELD& field, std::string_view text, bool parse_time, int32_t zone_offset);

// A timestamp as MySQL date-time text in the given zone: "2024-01-02 03:04:05"
// with ".ffffff" when the fraction is not zero; the zero time as "0000-00-00 00:00:00".
std::string formatDateTime(const Timestamp& t, int32_t zone_offset);

}  // namespace tavrin::adapters::mysql
