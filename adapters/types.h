// Column types, defaults and CHECK expressions across the SQL engines.
//
// A column's declared type is read into a type family in the spelling rules of
// the engine that declared it (SQLite's through its affinity rules), and a family
// is rendered in the spelling of the engine that creates the column. Defaults
// and CHECK expressions are carried the same way: literals with their column,
// the common expressions (current time, generated uuids, sequences) as the
// target's equivalent, and anything else only between tables of one engine.
// A table of one engine copied to the same engine keeps its declared texts.
//
// Everything here is pure text work: no connection, no catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"

namespace tavrin::adapters {

enum class SqlEngine { kSqlite, kPostgres, kMysql };

// The engine whose spellings an adapter type uses: "sqlite", "postgres",
// "mysql"; a MongoDB source describes its collections in PostgreSQL types.
std::optional<SqlEngine> EngineOf(std::string_view adapter_type);
std::string_view EngineName(SqlEngine e);

enum class TypeFamily {
  kInteger,
  kDecimal,
  kFloat,
  kBoolean,
  kText,
  kBytes,
  kDate,
  kTime,
  kTimestamp,
  kTimestampTz,
  kInterval,
  kJson,
  kUuid,
  kEnum,
  kArray,
  kSpatial,  // MySQL's geometry types: created as text holding each value's WKT elsewhere
  kUnknown,
};
std::string_view FamilyName(TypeFamily f);

struct ColumnType {
  TypeFamily family = TypeFamily::kUnknown;
  int bytes = 0;                  // integer: 1, 2, 3, 4 or 8; float: 4 or 8
  bool is_unsigned = false;       // integer
  std::optional<int> precision;   // decimal: total digits, when declared
  std::optional<int> scale;       // decimal: fraction digits, when declared
  std::optional<int64_t> length;  // text and bytes: the declared length
  bool fixed = false;             // text and bytes: padded to `length` (char(n), binary(n))
  std::optional<int> fraction;    // time and timestamps: fractional-second digits, when declared
  bool binary_json = false;       // json stored parsed (jsonb, MySQL's json): keys may be reordered
  std::vector<std::string> labels;           // enum: the labels in declared order
  TypeFamily element = TypeFamily::kUnknown;  // array: the element's family
  int bits = 0;                   // bytes: MySQL's bit(n) with n above 1, its width
  // text: compares without letter case (MySQL's _ci collations, SQLite's
  // NOCASE, PostgreSQL's citext)
  bool case_insensitive = false;
  std::string declared;           // the declared text, as the source spelled it
};

// Reads a column's declared type (`type`, and for PostgreSQL domains and enums
// the `base_type` and `enum_labels` the source filled in) into its family.
ColumnType ParseColumnType(SqlEngine from, const ColumnDef& column);
ColumnType ParseType(SqlEngine from, std::string_view declared);

// The target's spelling of a family. `key` says the column is part of a key or
// an index, which MySQL cannot build on unbounded text or bytes.
std::string RenderType(SqlEngine to, const ColumnType& type, bool key = false);

// A column default, classified.
struct DefaultExpr {
  enum class Kind {
    kNull,
    kNumber,            // text: the number's digits, with its sign
    kString,            // text: the string's characters, unquoted
    kBool,              // text: "true" or "false"
    kHex,               // text: hex digits of a byte string
    kCurrentTimestamp,  // now(), CURRENT_TIMESTAMP, datetime('now'), ...
    kCurrentDate,
    kCurrentTime,
    kEpochSeconds,      // strftime('%s','now'), unix_timestamp(), ...
    kUuid,              // gen_random_uuid(), uuid()
    kSequence,          // nextval(...): the column is an auto-increment key
    kOther,             // any other expression
  };
  Kind kind = Kind::kOther;
  std::string text;
};
DefaultExpr ParseDefault(SqlEngine from, std::string_view expr);

// The default as the target writes it for a column of `type`, or nothing when
// the target has no equivalent (the caller warns). Sequences yield nothing: the
// column is created as an auto-increment key instead.
std::optional<std::string> RenderDefault(SqlEngine to, const ColumnType& type, const DefaultExpr& d);

// A CHECK expression carried to another engine: comparisons, literals, IN,
// BETWEEN, LIKE, IS [NOT] NULL, AND, OR, NOT and parentheses, with casts removed
// and identifiers quoted for the target. Nothing when the expression uses
// anything else (functions, arithmetic, engine-specific operators).
std::optional<std::string> TranslateCheck(SqlEngine from, SqlEngine to, std::string_view expr);

// A table translated for a target engine: the column types, defaults and checks
// in the target's spelling, and what could not be carried, one warning per
// column or constraint.
struct TableTranslation {
  TableSchema schema;
  std::vector<std::string> warnings;
};
TableTranslation TranslateTable(const TableSchema& table, SqlEngine from, SqlEngine to);

// Tables translated for `to`, as a whole: a text column that a foreign key
// points from compares as the column it references does (SQLite compares a
// key by its parent column's collation; PostgreSQL and MySQL refuse a key
// between text of different case rules), so it takes that column's case rules.
void AlignForeignKeyText(std::vector<TableSchema>& tables, SqlEngine to);

// A default as SQLite's CREATE TABLE takes it: a literal, a signed number, a
// name or a parenthesised expression stays as it is; any other expression (as
// SQLite's own catalog prints `(strftime(...))`: without its parentheses) is
// put in parentheses.
std::string SqliteDefault(std::string_view expr);

// A SQL text split into tokens, for the expression readers above and the
// readers of CREATE TABLE statements.
struct SqlToken {
  enum class Kind { kWord, kQuotedIdent, kString, kNumber, kBlob, kSymbol };
  Kind kind;
  std::string text;  // words and symbols as written; identifiers and strings unquoted; blobs as hex
  size_t offset = 0;  // where the token starts in the input
  size_t end = 0;     // one past its last character
};
// Fails (nothing) on an unterminated string or quoted identifier.
std::optional<std::vector<SqlToken>> TokenizeSql(std::string_view sql);

}  // namespace tavrin::adapters
