// Turning MongoDB documents into rows by a collection's schema plan, the JSON
// forms of BSON values, and the resume keys of keyset paging on `_id`.
//
// The strategies and where each row's value goes are in plan.h. Every
// top-level key (and every key of a flattened document) without a plan row
// goes into the table's extra column: one JSON object from field path to
// value. A value a child-table row meets that is not an array goes there too.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/mongo/plan.h"
#include "adapters/records.h"
#include "adapters/value.h"
#include "clients/mongo/mongo.h"
#include "core/error.h"

namespace tavrin::adapters::mongo {

using clients::mongo::Bson;

// Appends the JSON text of a value's JSON-ready form: documents as objects with
// their keys in ascending order (a repeated key keeps its last value), ObjectIds
// as hex, dates as RFC 3339 text in UTC ("...Z"), decimals as their canonical
// text, regular expressions as {"$regex": pattern, "$options": flags}, binary
// data as Base64. Fails on a double that JSON cannot hold (NaN, infinities),
// naming where it sits below the value: `path` is the value's own field path,
// and the message names the path below it ("json: unsupported value: NaN at
// stats.ratios.2").
Result<> AppendJSON(std::string& out, const bson_iter_t& value, std::string_view path = {});
Result<std::string> ToJSON(const bson_iter_t& value, std::string_view path = {});

// The row value of a field converted "direct": dates as UTC instants, regular
// expressions as "/pattern/flags".
Result<Value> ScalarValue(const bson_iter_t& value);

// A document's `_id` as failure messages name it: `_id 42`, `_id
// "507f1f77bcf86cd799439011"`, `_id {"a":1}`; "a document without _id".
std::string DocumentName(const bson_t& doc);

// A collection's plan prepared for converting many documents into the rows of
// each table it makes (ResolvePlan). Not copied or moved: the tables point
// into its rows.
class CollectionPlan {
 public:
  static Result<std::unique_ptr<CollectionPlan>> Make(std::string collection, std::vector<SchemaPlanRow> rows);
  CollectionPlan(const CollectionPlan&) = delete;
  CollectionPlan& operator=(const CollectionPlan&) = delete;

  const std::string& collection() const { return collection_; }
  const std::vector<SchemaPlanRow>& rows() const { return rows_; }
  // The collection's own table first, then its child tables.
  const std::vector<PlanTable>& tables() const { return tables_; }
  // The column names of a table, in order.
  const std::vector<std::string>& columns(size_t table) const { return columns_[table]; }
  // The plan's pg type of `_id` ("text" when the plan has no row for it).
  const std::string& id_type() const { return id_type_; }
  // Index of the table of that name, or -1.
  int TableIndex(std::string_view name) const;

  // Converts one document into `row` of the collection's own table
  // (columns(0) wide, all absent on entry).
  Result<> Convert(const bson_t& doc, std::span<Value> row) const;
  // Appends to `batch` (columns(table) wide) one row per element of the
  // document's array of child table `table` (> 0): none when the document
  // has no array there.
  Result<> ConvertElements(size_t table, const bson_t& doc, Batch& batch) const;

 private:
  CollectionPlan() = default;
  struct Entry {
    const SchemaPlanRow* row;
    int table;   // -1: the row's value never reaches it
    int column;  // position in that table's columns, or -1
    int child;   // child_table rows: the table they make, or -1
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Places one value of `table` found at `path`: into its column, the extra
  // map (under its path less the first `strip` bytes), or nowhere.
  Result<> place(std::string& path, size_t strip, const bson_iter_t& it, int table, std::span<Value> row,
                 std::map<std::string, std::string>& extra) const;
  void putExtra(std::span<Value> row, size_t table, const std::map<std::string, std::string>& extra) const;

  std::string collection_;
  std::vector<SchemaPlanRow> rows_;
  std::vector<PlanTable> tables_;
  std::vector<std::vector<std::string>> columns_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> by_path_;
  std::string id_type_ = "text";
};

// The conversion of one document into the collection's own table as a map
// from column name to value (the extra column is left out when nothing went
// into it).
Result<std::map<std::string, Value>> ConvertDocument(const bson_t& doc, const std::vector<SchemaPlanRow>& rows);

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
