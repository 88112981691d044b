// The shape of a collection's schema plan: field paths, strategies, and the
// tables a plan makes of one collection.
//
// Field paths join a document's keys with "."; a key's own "." and "\" are
// written "\." and "\\", so that the top-level key "a.b" (path `a\.b`) never
// meets the key b inside a (path `a.b`). The elements of an array are the
// segment "[]" ("items.[]", their keys "items.[].sku"); a key that is itself
// "[]" is written "\[]".
//
// Strategies of a plan row:
// - "direct": the value, converted by its BSON type, into the row's column;
// - "as_jsonb": the value's JSON text into the row's column;
// - "flatten": a document's keys are placed by the rows of their own paths;
// - "child_table": an array becomes a table of its own, one row per element
//   keyed by the parent's `_id` and the element's position, with a foreign key
//   to the parent; the element is placed by the row "<path>.[]" (direct or
//   as_jsonb into the column "value", or flatten for documents);
// - "skip": the value is dropped.
// A row makes a column only where the document's value reaches it: every
// ancestor that has a row is flattened (or, for the elements of an array, the
// array is a child table). Keys inside a value stored whole travel with it, so
// the rows of such children make no column.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::adapters::mongo {

inline constexpr std::string_view kElements = "[]";
inline constexpr const char* kStrategies[] = {"direct", "as_jsonb", "flatten", "child_table", "skip"};
bool IsStrategy(std::string_view s);

// Appends one document key to `path` (with "." before it unless `path` is
// empty), escaped.
void AppendKey(std::string& path, std::string_view key);
std::string JoinKey(std::string_view path, std::string_view key);
// The path of an array's elements.
std::string ElementsOf(std::string_view array_path);
// The keys of a path, unescaped; an element segment is "[]" (an escaped key
// "\[]" reads as "[]" too: use IsElementSegment on the raw path to tell them
// apart).
std::vector<std::string> PathKeys(std::string_view path);
// The path's raw segments, escapes kept: "a\.b.[].c" gives "a\.b", "[]", "c".
std::vector<std::string_view> PathSegments(std::string_view path);
// The path without its last segment; empty for a top-level key.
std::string_view ParentPath(std::string_view path);
// Whether a path is, or lies under, the elements of an array.
bool UnderElements(std::string_view path);
// Whether every key of the path can be named in a MongoDB projection or
// filter ("a.b" with no key holding a "." or beginning with "$").
bool ProjectablePath(std::string_view path);
// The path in MongoDB's own dotted notation (only for ProjectablePath).
std::string DottedPath(std::string_view path);

// The most columns a table may have on a target of this adapter type: what
// its server allows (PostgreSQL 1600, SQLite's default build 2000, MySQL's and
// MariaDB's InnoDB 1017); 0 when not known.
int MaxColumns(std::string_view target_type);
// The target engine's name as people write it ("PostgreSQL", "MySQL",
// "SQLite"); empty when not known.
std::string TargetEngineName(std::string_view target_type);
// A plan type as the target spells it ("jsonb" is TEXT in SQLite, json in MySQL).
std::string TargetTypeName(std::string_view target_type, std::string_view pg_type);
// Whether a plan type is one the system can create ("text", "bigint",
// "numeric(12,2)", "timestamptz", ...).
bool KnownPlanType(std::string_view pg_type);

// Names of the columns a child table has besides its planned ones.
inline constexpr const char* kParentIdColumn = "_parent_id";
inline constexpr const char* kPositionColumn = "_position";
inline constexpr const char* kValueColumn = "value";

// One table a collection's plan makes.
struct PlanTable {
  std::string name;        // the collection, or "<collection>_<column of the array row>"
  std::string array_path;  // empty for the collection's own table; the array's path for a child table
  // Every column: for a child table first _parent_id and _position (its
  // key), then the planned columns in plan order, then the extra column.
  std::vector<ColumnDef> columns;
  // The plan row of each column, by position; null for the key columns of a
  // child table and for the extra column.
  std::vector<const SchemaPlanRow*> rows;
  std::string extra_column;
  std::vector<ForeignKey> foreign_keys;  // a child table's key to its parent
};

// Where a row's values go.
struct RowPlace {
  int table = -1;   // index into the tables; -1: the value never reaches the row
  int column = -1;  // the row's column in that table; -1 for flatten, child_table and skip
};

// A collection's plan as tables: the collection's own first, then one per
// child-table array in plan order. Fails when two rows of one table give
// the same column name, or when a child table's name is that of another
// table of the plan.
struct ResolvedPlan {
  std::vector<PlanTable> tables;
  std::vector<RowPlace> places;  // by position of the rows given
};
Result<ResolvedPlan> ResolvePlan(std::string_view collection, std::span<const SchemaPlanRow> rows);

// The extra column's name among the given column names: "_extra", or
// "_extra_2", "_extra_3"... when taken.
std::string ExtraColumnName(std::span<const std::string> taken);

// Checks a collection's plan as a user's overrides or an imported file may
// leave it: known strategies ("child_table" only on an array's own row, not
// inside another array's elements), known types for the rows that make
// columns, the tables ResolvePlan makes, and no table wider than the target
// (of adapter type `target_type`; empty: any width) allows. The error names
// the field or table.
Result<> ValidatePlan(std::string_view collection, std::span<const SchemaPlanRow> rows, std::string_view target_type);

// Whether a field path matches a pattern in which "*" stands for any run of
// characters (dots included): "details.*" is every field below details.
bool PathMatches(std::string_view pattern, std::string_view path);

}  // namespace tavrin::adapters::mongo
