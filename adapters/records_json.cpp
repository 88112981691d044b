#include "adapters/records_json.h"

#include "core/json.h"

namespace tavrin::adapters {

using json::Get;

namespace {

// An empty string counts as no time and leaves out as it was. Other text must parse as RFC 3339,
// and out is assigned only after that succeeds.
Result<> GetTime(const Json& j, const char* key, Timestamp& out) {
  std::string text;
  if (auto r = Get(j, key, text); !r) return r;
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(ErrorKind::kInvalid, "field {}: {}", key, t.error().message());
  out = *t;
  return {};
}

// Null and a missing key both leave the optional as it was. Otherwise the plain overload does the
// parsing, picked because t is a Timestamp and not an optional.
Result<> GetTime(const Json& j, const char* key, std::optional<Timestamp>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  Timestamp t;
  if (auto r = GetTime(j, key, t); !r) return r;
  out = t;
  return {};
}

// Missing and null keep the old contents, while an empty array clears them. Elements must be
// strings: ["a", 1] fails on the 1, with "a" already stored in out.
Result<> GetStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(ErrorKind::kInvalid, "cannot read {} value into field {}", it->type_name(), key);
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return Fail(ErrorKind::kInvalid, "cannot read {} value into field {}", v.type_name(), key);
    out.push_back(v.get<std::string>());
  }
  return {};
}

// Null is skipped here because the RequireObject call in FromJSON would reject it. Nested fields
// without a key keep the values out already had.
template <class T>
Result<> GetObject(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (auto r = FromJSON(*it, out); !r) return Wrap(r.error(), "field {}", key);
  return {};
}

// The list is replaced, not merged, once the value is known to be an array. Null is accepted for
// the whole list but not for an element: "columns": null is skipped, "columns": [null] fails in
// RequireObject.
template <class T>
Result<> GetList(const Json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(ErrorKind::kInvalid, "cannot read {} value into field {}", it->type_name(), key);
  out.clear();
  for (const auto& v : *it) {
    // A fresh item per element keeps a field missing in one element from inheriting the value of
    // the element before it.
    T item;
    if (auto r = FromJSON(v, item); !r) return Wrap(r.error(), "field {}", key);
    out.push_back(std::move(item));
  }
  return {};
}

// Each FromJSON calls this first. On an array or a number, find returns end, so without the check
// the find-based helpers would take such a value for a record with every key missing.
Result<> RequireObject(const Json& j) {
  if (!j.is_object()) return Fail(ErrorKind::kInvalid, "cannot read {} value into an object", j.type_name());
  return {};
}

// Runs each reader in turn and stops at the first failure.
template <class... R>
Result<> All(R... results) {
  // The readers are call arguments, so all of them have run before this body starts, in an order
  // the language leaves open. The fold then goes left to right and stops assigning once out holds
  // an error: from ok, error A, error B the caller gets A. Fields after the failing one may
  // already be written, and no reader may depend on another's effect.
  Result<> out;
  ((out ? (out = std::move(results), 0) : 0), ...);
  return out;
}

}  // namespace

template <class T>
Json ToJSONList(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(ToJSON(i));
  return arr;
}
template Json ToJSONList(const std::vector<Project>&);
template Json ToJSONList(const std::vector<Migration>&);
template Json ToJSONList(const std::vector<TableVerification>&);
template Json ToJSONList(const std::vector<TableProgress>&);
template Json ToJSONList(const std::vector<Checkpoint>&);
template Json ToJSONList(const std::vector<TableSchema>&);
template Json ToJSONList(const std::vector<SchemaPlanRow>&);
template Json ToJSONList(const std::vector<RunSnapshot>&);

Json ToJSON(const ConnectionConfig& c) {
  Json j = Json::object();
  j["type"] = c.type;
  j["host"] = c.host;
  j["port"] = c.port;
  j["database"] = c.database;
  j["username"] = c.username;
  j["password"] = c.password;
  j["ssl_mode"] = c.ssl_mode;
  j["dsn"] = c.dsn;
  return j;
}

Result<> FromJSON(const Json& j, ConnectionConfig& c) {
  if (auto r = RequireObject(j); !r) return r;
  // The first pair is spelled out so that it fixes the element type, and the plain braces after it
  // convert to that. All fields in the list must share one type, so port is read on its own.
  for (auto [key, field] : {std::pair{"type", &c.type}, {"host", &c.host}, {"database", &c.database},
                            {"username", &c.username}, {"password", &c.password}, {"ssl_mode", &c.ssl_mode},
                            {"dsn", &c.dsn}}) {
    if (auto r = Get(j, key, *field); !r) return r;
  }
  return Get(j, "port", c.port);
}

Json ToJSON(const TransferConfig& c) {
  Json j = Json::object();
  j["batch_size"] = c.batch_size;
  j["table_workers"] = c.table_workers;
  j["segment_workers"] = c.segment_workers;
  j["offset_fallback"] = c.offset_fallback;
  j["validate"] = c.validate;
  j["on_error"] = c.on_error;
  j["data_only"] = c.data_only;
  j["schema_only"] = c.schema_only;
  j["recreate_schema"] = c.recreate_schema;
  j["truncate"] = c.truncate;
  j["tables"] = c.tables ? Json(*c.tables) : Json(nullptr);
  j["bulk_copy"] = c.bulk_copy;
  j["accurate_counts"] = c.accurate_counts;
  j["async_pipeline"] = c.async_pipeline;
  j["snapshot"] = c.snapshot;
  return j;
}

Result<> FromJSON(const Json& j, TransferConfig& c) {
  if (auto r = RequireObject(j); !r) return r;
  for (auto [key, field] : {std::pair{"batch_size", &c.batch_size}, {"table_workers", &c.table_workers},
                            {"segment_workers", &c.segment_workers}}) {
    if (auto r = Get(j, key, *field); !r) return r;
  }
  for (auto [key, field] : {std::pair{"offset_fallback", &c.offset_fallback}, {"validate", &c.validate},
                            {"data_only", &c.data_only}, {"schema_only", &c.schema_only},
                            {"recreate_schema", &c.recreate_schema}, {"truncate", &c.truncate},
                            {"bulk_copy", &c.bulk_copy}, {"accurate_counts", &c.accurate_counts},
                            {"async_pipeline", &c.async_pipeline}, {"snapshot", &c.snapshot}}) {
    if (auto r = Get(j, key, *field); !r) return r;
  }
  if (auto r = Get(j, "on_error", c.on_error); !r) return r;
  if (auto it = j.find("tables"); it != j.end() && !it->is_null()) {
    std::vector<std::string> tables;
    if (auto r = GetStrings(j, "tables", tables); !r) return r;
    c.tables = std::move(tables);
  }
  return {};
}

Json ToJSON(const Project& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["source_config"] = ToJSON(p.source_config);
  j["target_config"] = ToJSON(p.target_config);
  j["transfer_config"] = ToJSON(p.transfer_config);
  j["created_at"] = FormatRFC3339(p.created_at);
  return j;
}

// Nested configs are read in place: {"transfer_config":{"batch_size":500}} sets batch_size and
// leaves the other transfer settings as they were in p.
Result<> FromJSON(const Json& j, Project& p) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "id", p.id), Get(j, "name", p.name), Get(j, "description", p.description),
             GetObject(j, "source_config", p.source_config), GetObject(j, "target_config", p.target_config),
             GetObject(j, "transfer_config", p.transfer_config), GetTime(j, "created_at", p.created_at));
}

namespace {

// The status, times and error of a migration; with every key, absent times are
// null and an empty error "".
void migrationState(Json& j, const Migration& m, bool every_key) {
  j["status"] = m.status;
  j["created_at"] = FormatRFC3339(m.created_at);
  for (const auto& [key, time] : {std::pair{"started_at", &m.started_at}, {"completed_at", &m.completed_at}}) {
    if (*time) j[key] = FormatRFC3339(**time);
    else if (every_key) j[key] = nullptr;
  }
  if (every_key || !m.error.empty()) j["error"] = m.error;
  if (every_key || m.elapsed_seconds > 0) j["elapsed_seconds"] = m.elapsed_seconds;
  if (every_key || m.paused_seconds > 0) j["paused_seconds"] = m.paused_seconds;
}

// A database description; without every key, the size and TLS facts are left
// out while empty.
Json databaseInfo(const DatabaseInfo& d, bool every_key) {
  Json j = Json::object();
  j["type"] = d.type;
  j["version"] = d.version;
  j["host"] = d.host;
  j["database"] = d.database;
  j["tables"] = d.tables;
  if (every_key || d.size_bytes != 0) j["size_bytes"] = d.size_bytes;
  if (every_key || !d.size_human.empty()) j["size_human"] = d.size_human;
  if (every_key || !d.ssl.empty()) j["ssl"] = d.ssl;
  return j;
}

}  // namespace

Json ToJSON(const Migration& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["project_id"] = m.project_id;
  migrationState(j, m, false);
  j["kind"] = m.kind;
  return j;
}

Json ToHistoryJSON(const Migration& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["kind"] = m.kind;
  migrationState(j, m, true);
  return j;
}

Result<> FromJSON(const Json& j, Migration& m) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "id", m.id), Get(j, "project_id", m.project_id), Get(j, "status", m.status),
             GetTime(j, "created_at", m.created_at), GetTime(j, "started_at", m.started_at),
             GetTime(j, "completed_at", m.completed_at), Get(j, "error", m.error), Get(j, "kind", m.kind),
             Get(j, "elapsed_seconds", m.elapsed_seconds), Get(j, "paused_seconds", m.paused_seconds));
}

Json ToJSON(const RunSnapshot& s) {
  Json j = Json::object();
  j["run"] = s.run;
  j["engine"] = s.engine;
  j["mode"] = s.mode;
  if (s.taken_at) j["taken_at"] = FormatRFC3339(*s.taken_at);
  j["held_seconds"] = s.held_seconds;
  j["writers_held_seconds"] = s.writers_held_seconds;
  if (!s.position.empty()) j["position"] = s.position;
  if (!s.tables_outside.empty()) j["tables_outside"] = s.tables_outside;
  if (!s.notes.empty()) j["notes"] = s.notes;
  j["resumed"] = s.resumed;
  return j;
}

Result<> FromJSON(const Json& j, RunSnapshot& s) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "run", s.run), Get(j, "engine", s.engine), Get(j, "mode", s.mode),
             GetTime(j, "taken_at", s.taken_at), Get(j, "held_seconds", s.held_seconds),
             Get(j, "writers_held_seconds", s.writers_held_seconds), Get(j, "position", s.position),
             GetStrings(j, "tables_outside", s.tables_outside), GetStrings(j, "notes", s.notes),
             Get(j, "resumed", s.resumed));
}

Json ToJSON(const TableVerification& v) {
  Json j = Json::object();
  j["table_name"] = v.table_name;
  j["status"] = v.status;
  j["source_rows"] = v.source_rows;
  j["target_rows"] = v.target_rows;
  j["detail"] = v.detail;
  return j;
}

Result<> FromJSON(const Json& j, TableVerification& v) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "table_name", v.table_name), Get(j, "status", v.status), Get(j, "source_rows", v.source_rows),
             Get(j, "target_rows", v.target_rows), Get(j, "detail", v.detail));
}

Json ToJSON(const TableProgress& t) {
  Json j = Json::object();
  j["table_name"] = t.table_name;
  j["status"] = t.status;
  j["rows_total"] = t.rows_total;
  j["rows_transferred"] = t.rows_transferred;
  j["values_changed"] = t.values_changed;
  if (t.started_at) j["started_at"] = FormatRFC3339(*t.started_at);
  if (t.completed_at) j["completed_at"] = FormatRFC3339(*t.completed_at);
  return j;
}

Result<> FromJSON(const Json& j, TableProgress& t) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "table_name", t.table_name), Get(j, "status", t.status), Get(j, "rows_total", t.rows_total),
             Get(j, "rows_transferred", t.rows_transferred), GetTime(j, "started_at", t.started_at),
             GetTime(j, "completed_at", t.completed_at), Get(j, "values_changed", t.values_changed));
}

// The keys are not always the field names in another case: last_key goes out as LastPK. An empty
// last_key is still written, and no FromJSON overload is declared for this type.
Json ToJSON(const Checkpoint& c) {
  Json j = Json::object();
  j["MigrationID"] = c.migration_id;
  j["TableName"] = c.table_name;
  j["BatchID"] = c.batch_id;
  j["LastPK"] = c.last_key;
  j["RowsInBatch"] = c.rows_in_batch;
  j["CreatedAt"] = FormatRFC3339(c.created_at);
  return j;
}

Json ToJSON(const ColumnDef& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["type"] = c.type;
  j["nullable"] = c.nullable;
  j["primary_key"] = c.primary_key;
  if (c.default_value && !c.default_value->empty()) j["default_value"] = *c.default_value;
  if (!c.collation.empty()) j["collation"] = c.collation;
  return j;
}

Result<> FromJSON(const Json& j, ColumnDef& c) {
  if (auto r = RequireObject(j); !r) return r;
  if (auto it = j.find("default_value"); it != j.end() && !it->is_null()) {
    std::string d;
    if (auto r = Get(j, "default_value", d); !r) return r;
    c.default_value = d;
  }
  return All(Get(j, "name", c.name), Get(j, "type", c.type), Get(j, "nullable", c.nullable),
             Get(j, "primary_key", c.primary_key), Get(j, "collation", c.collation));
}

Json ToJSON(const IndexDef& i) {
  Json j = Json::object();
  j["name"] = i.name;
  j["columns"] = i.columns;
  j["unique"] = i.unique;
  if (!i.kind.empty()) j["kind"] = i.kind;
  return j;
}

Result<> FromJSON(const Json& j, IndexDef& i) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "name", i.name), GetStrings(j, "columns", i.columns), Get(j, "unique", i.unique),
             Get(j, "kind", i.kind));
}

Json ToJSON(const ForeignKey& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["columns"] = f.columns;
  j["ref_table"] = f.ref_table;
  j["ref_columns"] = f.ref_columns;
  if (!f.on_delete.empty()) j["on_delete"] = f.on_delete;
  if (!f.on_update.empty()) j["on_update"] = f.on_update;
  return j;
}

Result<> FromJSON(const Json& j, ForeignKey& f) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "name", f.name), GetStrings(j, "columns", f.columns), Get(j, "ref_table", f.ref_table),
             GetStrings(j, "ref_columns", f.ref_columns), Get(j, "on_delete", f.on_delete),
             Get(j, "on_update", f.on_update));
}

Json ToJSON(const CheckConstraint& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["expression"] = c.expression;
  return j;
}

Result<> FromJSON(const Json& j, CheckConstraint& c) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "name", c.name), Get(j, "expression", c.expression));
}

Json ToJSON(const TableSchema& s) {
  Json j = Json::object();
  j["name"] = s.name;
  Json cols = Json::array();
  for (const auto& c : s.columns) cols.push_back(ToJSON(c));
  j["columns"] = std::move(cols);
  // columns is written even when empty, but these three lists are dropped, so a plain table gives
  // only name and columns.
  if (!s.indexes.empty()) {
    Json arr = Json::array();
    for (const auto& i : s.indexes) arr.push_back(ToJSON(i));
    j["indexes"] = std::move(arr);
  }
  if (!s.foreign_keys.empty()) {
    Json arr = Json::array();
    for (const auto& f : s.foreign_keys) arr.push_back(ToJSON(f));
    j["foreign_keys"] = std::move(arr);
  }
  if (!s.checks.empty()) {
    Json arr = Json::array();
    for (const auto& c : s.checks) arr.push_back(ToJSON(c));
    j["checks"] = std::move(arr);
  }
  return j;
}

Result<> FromJSON(const Json& j, TableSchema& s) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "name", s.name), GetList(j, "columns", s.columns), GetList(j, "indexes", s.indexes),
             GetList(j, "foreign_keys", s.foreign_keys), GetList(j, "checks", s.checks));
}

Json ToJSON(const PermissionCheck& p) {
  Json j = Json::object();
  j["can_read"] = p.can_read;
  j["can_write"] = p.can_write;
  j["can_create_table"] = p.can_create_table;
  if (!p.errors.empty()) j["errors"] = p.errors;
  return j;
}

Result<> FromJSON(const Json& j, PermissionCheck& p) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "can_read", p.can_read), Get(j, "can_write", p.can_write),
             Get(j, "can_create_table", p.can_create_table), GetStrings(j, "errors", p.errors));
}

Json ToJSON(const DatabaseInfo& d) {
  Json j = databaseInfo(d, false);
  if (!d.server_info.empty()) j["server_info"] = d.server_info;
  return j;
}

Json ToSummaryJSON(const DatabaseInfo& d) { return databaseInfo(d, true); }

Result<> FromJSON(const Json& j, DatabaseInfo& d) {
  if (auto r = RequireObject(j); !r) return r;
  return All(Get(j, "type", d.type), Get(j, "version", d.version), Get(j, "host", d.host),
             Get(j, "database", d.database), Get(j, "tables", d.tables), Get(j, "size_bytes", d.size_bytes),
             Get(j, "size_human", d.size_human), Get(j, "ssl", d.ssl), Get(j, "server_info", d.server_info));
}

Json ToJSON(const SchemaPlanRow& r) {
  Json j = Json::object();
  j["project_id"] = r.project_id;
  j["collection"] = r.collection;
  j["field_name"] = r.field_name;
  j["pg_column"] = r.pg_column;
  j["pg_type"] = r.pg_type;
  j["strategy"] = r.strategy;
  j["is_pk"] = r.is_pk;
  j["nullable"] = r.nullable;
  j["overridden"] = r.overridden;
  j["created_at"] = FormatRFC3339(r.created_at);
  j["seen"] = r.seen;
  return j;
}

Result<> FromJSON(const Json& j, SchemaPlanRow& r) {
  if (auto c = RequireObject(j); !c) return c;
  return All(Get(j, "project_id", r.project_id), Get(j, "collection", r.collection),
             Get(j, "field_name", r.field_name), Get(j, "pg_column", r.pg_column), Get(j, "pg_type", r.pg_type),
             Get(j, "strategy", r.strategy), Get(j, "is_pk", r.is_pk), Get(j, "nullable", r.nullable),
             Get(j, "overridden", r.overridden), GetTime(j, "created_at", r.created_at), Get(j, "seen", r.seen));
}

}  // namespace tavrin::adapters
