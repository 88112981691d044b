// The plan file: a project's schema plan as a JSON document that a person can
// review, keep in version control, and import into a project.
//
//   {
//     "format": "tavrin-plan",
//     "version": 1,
//     "source_type": "mongodb",
//     "tables": [
//       {"name": "customers",
//        "fields": [
//          {"field": "_id", "column": "_id", "type": "text", "strategy": "direct",
//           "primary_key": true, "nullable": false, "overridden": false},
//          ...]},
//       ...]
//   }
//
// One entry of "tables" per source table (a collection of a MongoDB source),
// by name; one entry of "fields" per field decision, in the plan's order. A
// field names the source's field (a path for documents), the target column it
// goes to, that column's type, and the strategy. A table may also carry
// "target", the name of its table on the target (for a source whose tables
// are renamed on the way); it is left out where the target's name is the
// table's own. Export writes tables and fields in a fixed order with fixed
// keys, so that two exports of one plan are the same text. Import refuses
// members it does not know: a misspelled key would otherwise be dropped
// without a word. "overridden" is optional on import and true when absent:
// a plan written or reviewed by hand is the user's choice, kept by later
// analyses.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::adapters {

inline constexpr const char* kPlanFileFormat = "tavrin-plan";
inline constexpr int kPlanFileVersion = 1;

struct PlanFile {
  std::string source_type;
  std::vector<SchemaPlanRow> rows;  // by table, in file order; project_id left empty
  std::map<std::string, std::string> targets;  // tables the file renames on the target: name to target name
};

// The file of a project's plan rows (as the store returns them: by table,
// then field).
nlohmann::ordered_json ToPlanFile(std::string_view source_type, const std::vector<SchemaPlanRow>& rows);
// The rows of a plan file; the error names what is wrong and where
// ("tables[1].fields[3]: unknown member \"strategi\"").
Result<PlanFile> FromPlanFile(const nlohmann::ordered_json& doc);

}  // namespace tavrin::adapters
