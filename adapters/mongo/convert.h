// Turning MongoDB documents into rows by a collection's schema plan, the JSON
// forms of BSON values, and the resume keys of keyset paging on `_id`.
//
// Field strategies of a plan row:
// - "direct": the value's BSON type alone decides the row value (ScalarValue);
// - "as_jsonb": the value's JSON text, as text;
// - "flatten": an embedded document's keys are placed by the plan rows of their
//   own paths ("a" then "a.x"); a value that is not a document goes to the extra
//   column;
// - "skip": the field is dropped.
// Every top-level key (and every key of a flattened document) without a plan row
// goes into the extra column: one JSON object from field path to value.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/records.h"
#include "adapters/value.h"
#include "clients/mongo/mongo.h"
#include "core/error.h"

namespace tavrin::adapters::mongo {

using clients::mongo::Bson;

// Appends the JSON text of a value's JSON-ready form: documents as objects with
// their keys in ascending order (a repeated key keeps its last value), ObjectIds
// as hex, dates as RFC 3339 text in the local zone, decimals as their canonical
// text, regular expressions as the pattern, binary data as Base64. Fails on a
// double that JSON cannot hold (NaN, infinities).
Result<> AppendJSON(std::string& out, const bson_iter_t& value);
Result<std::string> ToJSON(const bson_iter_t& value);

// The row value of a field converted "direct".
Result<Value> ScalarValue(const bson_iter_t& value);

// The extra column's name for a collection: "_extra", or "_extra_2", "_extra_3"…
// when a plan row's column already has the name.
std::string ExtraColumnName(std::span<const SchemaPlanRow> rows);

// A collection's plan prepared for converting many documents: the batch columns
// (every row that is neither skipped nor flattened, in plan order, then the extra
// column) and the rows by field path.
class CollectionPlan {
 public:
  CollectionPlan(std::vector<SchemaPlanRow> rows, std::string extra_column);

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<SchemaPlanRow>& rows() const { return rows_; }
  const std::string& extra_column() const { return extra_column_; }
  // The plan's pg type of `_id` ("text" when the plan has no row for it).
  const std::string& id_type() const { return id_type_; }

  // Converts one document into `row` (columns() wide, all absent on entry).
  Result<> Convert(const bson_t& doc, std::span<Value> row) const;

 private:
  struct Entry {
    const SchemaPlanRow* row;
    int column;  // position in columns_, or -1 for skip and flatten
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Result<> place(std::string& path, const bson_iter_t& it, std::span<Value> row,
                 std::map<std::string, std::string>& extra) const;

  std::vector<SchemaPlanRow> rows_;
  std::string extra_column_;
  std::vector<std::string> columns_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> by_path_;
  std::string id_type_ = "text";
};

// The same conversion as a map from column name to value (the extra column is
// left out when nothing went into it).
Result<std::map<std::string, Value>> ConvertDocument(const bson_t& doc, const std::vector<SchemaPlanRow>& rows,
                                                     const std::string& extra_column);

// Resume keys: the text form of the last `_id` of a batch. An int32 or int64 is
// its decimal digits, an ObjectId its 24 hex digits, a string itself. Reading a
// key back depends on the plan's `_id` type (bigint/integer: an integer; else 24
// hex digits: an ObjectId; else a string). A value these plain forms would not
// give back exactly (a string of 24 hex digits, a number under a text plan, a
// binary or double `_id`) is written as its canonical extended JSON, which
// DecodeResumeKey recognises, so no key ever resumes at the wrong place.
Result<std::string> EncodeResumeKey(const bson_iter_t& id, std::string_view id_pg_type);
// The filter that continues after a key: `_id` greater than it, or of a BSON
// type that sorts after its type (so paging goes on across `_id`s of mixed types).
Result<Bson> ResumeFilter(std::string_view key, std::string_view id_pg_type);

}  // namespace tavrin::adapters::mongo
