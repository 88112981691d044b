// JSON forms of the shared records.
//
// Keys are written in field order. Optional timestamps, and fields marked
// "omitted when empty" (indexes, foreign_keys and checks of a schema, a column's
// default, a migration's error, probe errors, the size and TLS facts of a
// database description), are left out while empty. A transfer config without a
// table filter writes "tables": null. Reading ignores unknown keys and leaves
// missing keys at their zero values; a value of the wrong JSON type is an error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::adapters {

using Json = nlohmann::ordered_json;

Json ToJSON(const ConnectionConfig& c);
Json ToJSON(const TransferConfig& c);
Json ToJSON(const Project& p);
Json ToJSON(const Migration& m);
Json ToJSON(const TableProgress& t);
Json ToJSON(const TableVerification& v);
Json ToJSON(const Checkpoint& c);  // keys are the field names: MigrationID, TableName, ...
Json ToJSON(const ColumnDef& c);
Json ToJSON(const IndexDef& i);
Json ToJSON(const ForeignKey& f);
Json ToJSON(const CheckConstraint& c);
Json ToJSON(const TableSchema& s);
Json ToJSON(const PermissionCheck& p);
Json ToJSON(const DatabaseInfo& d);
Json ToJSON(const SchemaPlanRow& r);
// Keys: run, engine, mode, taken_at (absent when none), held_seconds,
// writers_held_seconds, position, tables_outside and notes (each absent when
// empty), resumed.
Json ToJSON(const RunSnapshot& s);

// The forms a support bundle writes, with every key present for a reader who
// looks for it: a migration of its history (id, kind, status, created_at,
// started_at and completed_at null when absent, error "" when none), and a
// database description (every member, without server_info).
Json ToHistoryJSON(const Migration& m);
Json ToSummaryJSON(const DatabaseInfo& d);

Result<> FromJSON(const Json& j, ConnectionConfig& out);
Result<> FromJSON(const Json& j, TransferConfig& out);
Result<> FromJSON(const Json& j, Project& out);
Result<> FromJSON(const Json& j, Migration& out);
Result<> FromJSON(const Json& j, TableProgress& out);
Result<> FromJSON(const Json& j, TableVerification& out);
Result<> FromJSON(const Json& j, ColumnDef& out);
Result<> FromJSON(const Json& j, IndexDef& out);
Result<> FromJSON(const Json& j, ForeignKey& out);
Result<> FromJSON(const Json& j, CheckConstraint& out);
Result<> FromJSON(const Json& j, TableSchema& out);
Result<> FromJSON(const Json& j, PermissionCheck& out);
Result<> FromJSON(const Json& j, DatabaseInfo& out);
Result<> FromJSON(const Json& j, SchemaPlanRow& out);
Result<> FromJSON(const Json& j, RunSnapshot& out);

// A list of records as a JSON array (an empty vector gives []).
template <class T>
Json ToJSONList(const std::vector<T>& items);

}  // namespace tavrin::adapters
