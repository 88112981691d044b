// Schema inference: the field statistics of a sampled collection become a plan
// of one row per field path (which column receives it, of which PostgreSQL type,
// by which strategy), the options offered to the user, warnings, and the table
// the plan implies. Inference only chooses "direct" or "as_jsonb"; "flatten" and
// "skip" reach a plan through the user's overrides.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/records.h"
#include "analyzer/mongo/sampler.h"
#include "core/json.h"

namespace tavrin::analyzer::mongo {

struct FieldOption {
  std::string pg_type;  // may be empty (skip, flatten)
  std::string strategy;
  bool operator==(const FieldOption&) const = default;
};

struct InferredField {
  FieldFrequency frequency;
  adapters::SchemaPlanRow plan_row;
  std::vector<FieldOption> options;  // the chosen one first
  std::vector<std::string> warnings;
};

struct InferredSchema {
  std::string collection;
  int64_t estimated_count = 0;
  int64_t sample_size = 0;
  std::vector<InferredField> fields;
  adapters::TableSchema table_schema;
};

// An outside recommendation for one field.
struct AIAnnotation {
  std::string field_name;
  FieldOption recommended;
  std::string reasoning;
};

json::Json ToJSON(const InferredField& f);
json::Json ToJSON(const InferredSchema& s);

// A type decision: pg type, strategy, options and warnings.
struct TypeChoice {
  std::string pg_type;
  std::string strategy;
  std::vector<FieldOption> options;
  std::vector<std::string> warnings;
};

InferredSchema InferSchema(const CollectionSample& sample, const std::string& project_id);
TypeChoice InferIDType(const std::vector<TypeCount>& types);
TypeChoice InferType(const FieldFrequency& field);
TypeChoice SingleTypeMapping(const std::string& bson_type);
TypeChoice WidenTypes(const FieldFrequency& field);
// "Int32(7), Int64(3)".
std::string TypeSetStr(const std::vector<TypeCount>& types);
// A column name for a field path that no column in `used` has yet (the caller
// adds it): letters, digits and "_" kept, others replaced by "_", a leading
// digit prefixed with "_", at most 63 bytes, "_2", "_3"... on a clash.
std::string SanitizeName(std::string_view candidate, const std::set<std::string>& used);
// Puts recommended options first and adds their reasoning as warnings; the plan
// rows themselves are not changed.
void ApplyAnnotations(InferredSchema& schema, const std::vector<AIAnnotation>& annotations);

}  // namespace tavrin::analyzer::mongo
