// How a source table is named and declared on the target: PostgreSQL names the
// tables of schemas other than public "schema.table", which only a PostgreSQL
// target can keep as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.h"
#include "adapters/records.h"

namespace tavrin::adapters {

// The name a source table takes on the target. From PostgreSQL, a PostgreSQL
// target keeps the schema and any other target names the table schema_table
// ("public.a.b", a public table whose name holds a dot, is "a.b" there). Any
// other source's name is kept whole, also on a PostgreSQL target, where a name
// with a dot becomes "public.<name>" so that the dot is not read as a schema.
std::string TargetTableName(std::string_view name, bool from_postgres, bool to_postgres);

// The table under its target name: foreign keys reference their tables'
// target names, and a table that changed name because of its schema prefixes
// its index and constraint names with "schema_", as those must be unique in
// the whole database on some targets.
TableSchema RenamedForTarget(TableSchema table, bool from_postgres, bool to_postgres);

// The warning for a view that a copy between different engines leaves behind.
std::string ViewNotCarried(std::string_view view);
// The same for a trigger or routine; `same_engine`: the copy is between
// databases of one engine, but the object's definition could not be read.
std::string ObjectNotCarried(const SchemaObjectDef& object, bool same_engine);

// The table as a migration from an adapter of type `from_type` creates it in
// one of `to_type`: column types, defaults and checks translated when both are
// SQL engines (what cannot be carried is added to `warnings`), then renamed.
TableSchema PlannedTable(const TableSchema& source, std::string_view from_type, std::string_view to_type,
                         std::vector<std::string>& warnings);

}  // namespace tavrin::adapters
