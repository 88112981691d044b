#include "adapters/table_names.h"

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"

namespace tavrin::adapters {

std::string TargetTableName(std::string_view name, bool from_postgres, bool to_postgres) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || (from_postgres && to_postgres)) return std::string(name);
  if (to_postgres) return "public." + std::string(name);
  if (!from_postgres) return std::string(name);
  // Only the first dot splits: "sales.a.b" gives "sales" and "a.b", and so "sales_a.b".
  const std::string_view schema = name.substr(0, dot), table = name.substr(dot + 1);
  if (schema == "public") return std::string(table);
  return std::string(schema) + "_" + std::string(table);
}

TableSchema RenamedForTarget(TableSchema table, bool from_postgres, bool to_postgres) {
  // Kept aside until the end, because the prefix below is still cut from the source name.
  std::string target = TargetTableName(table.name, from_postgres, to_postgres);
  for (auto& fk : table.foreign_keys) fk.ref_table = TargetTableName(fk.ref_table, from_postgres, to_postgres);
  if (from_postgres && !to_postgres) {
    const size_t dot = table.name.find('.');
    if (dot != std::string::npos && table.name.compare(0, dot, "public") != 0) {
      const std::string prefix = table.name.substr(0, dot) + "_";
      for (auto& i : table.indexes) i.name = prefix + i.name;
      for (auto& fk : table.foreign_keys) fk.name = prefix + fk.name;
      for (auto& c : table.checks) c.name = prefix + c.name;
    }
  }
  table.name = std::move(target);
  return table;
}

std::string ViewNotCarried(std::string_view view) {
  return fmt::format("view {} is not carried: views are copied only between databases of the same engine",
                     Quote(view));
}

std::string ObjectNotCarried(const SchemaObjectDef& object, bool same_engine) {
  const std::string what = object.kind == "trigger"
                               ? fmt::format("trigger {} of table {}", Quote(object.name), Quote(object.table))
                               : fmt::format("{} {}", object.kind, Quote(object.name));
  if (same_engine) return what + " is not carried: its definition could not be read (the account may not see it)";
  return fmt::format("{} is not carried: {} are copied only between databases of the same engine", what,
                     object.kind == "trigger" ? "triggers" : "routines");
}

TableSchema PlannedTable(const TableSchema& source, std::string_view from_type, std::string_view to_type,
                         std::vector<std::string>& warnings) {
  const auto from = EngineOf(from_type);
  const auto to = EngineOf(to_type);
  TableSchema schema = source;
  // An adapter type without a SQL engine leaves the schema as declared; the rename still runs and
  // counts that end as not PostgreSQL.
  if (from && to) {
    auto tr = TranslateTable(source, *from, *to);
    warnings.insert(warnings.end(), tr.warnings.begin(), tr.warnings.end());
    schema = std::move(tr.schema);
  }
  return RenamedForTarget(std::move(schema), from == SqlEngine::kPostgres, to == SqlEngine::kPostgres);
}

}  // namespace tavrin::adapters
