// Schema inference: the field statistics of a sampled collection become a plan
// of one row per field path (which column receives it, of which PostgreSQL type,
// by which strategy), the options offered to the user, warnings, and the tables
// the plan implies (adapters/mongo/plan.h).
//
// What inference chooses:
// - scalars "direct" by their type, mixed kinds widened to one type that holds
//   them all ("numeric" for integers past 2^53 beside doubles, which a double
//   would round);
// - embedded documents "as_jsonb", their keys travelling with them (the
//   user may flatten them); a map-like document (keys that are ids, dates or
//   codes) gets no rows for its keys at all;
// - arrays of documents "child_table": a table of their own, one row per
//   element with a column per element field, which SQL on every target can
//   filter, join and count without JSON functions; arrays of scalars
//   "as_jsonb" (one JSON column, order and kinds kept exactly), with
//   child_table offered;
// - no table wider than the target allows: past its column limit, the least
//   frequent fields go to the extra column, and a warning says so.
// Rows the user overrode are kept as the user set them.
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
  std::vector<adapters::TableSchema> child_tables;
  std::vector<std::string> warnings;  // about the collection as a whole
  // Paths sampled but given no row: the keys of map-like documents, fields
  // past the target's column limit.
  std::vector<std::string> unplanned;
  std::string target;  // the target engine's name, for showing its types; empty when unknown
};

// What inference is told beside the sample.
struct InferOptions {
  std::string target_type;  // the target's adapter type ("postgres", "sqlite", "mysql"); empty: no limit
  // The collection's stored plan: its overridden rows stay as the user set
  // them, and a map-like document the user flattened gets rows for its keys.
  std::vector<adapters::SchemaPlanRow> stored;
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

InferredSchema InferSchema(const CollectionSample& sample, const std::string& project_id,
                           const InferOptions& options = {});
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
