#include "adapters/mysql/target.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "adapters/types.h"
#include "adapters/write_group.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::adapters::mysql {
namespace {

// Bytes a statement's values may take below the server's max_allowed_packet,
// leaving room for the packet's own framing and the per-value headers.
constexpr uint64_t kPacketMargin = 64 << 10;
// Session settings of the writing connections: a zero date stays a zero date
// (NO_ZERO_DATE/NO_ZERO_IN_DATE are MySQL 8 defaults), and a key of 0 in an
// AUTO_INCREMENT column is stored as 0 rather than replaced by the next number.
const std::vector<std::string>& writerSetup() {
  static const std::vector<std::string> setup = {
      "SET SESSION sql_mode = CONCAT_WS(',', 'NO_AUTO_VALUE_ON_ZERO', NULLIF(TRIM(BOTH ',' FROM "
      "REPLACE(REPLACE(REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), ',NO_ZERO_IN_DATE,', ','), "
      "',NO_ZERO_DATE,', ','), ',,', ',')), ''))"};
  return setup;
}

// The bytes one value adds to an execute packet, roughly.
size_t valueBytes(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kText:
    case ValueKind::kBytes: return v.as_string_like().size() + 9;
    default: return 12;
  }
}

// How a column's type asks for values whose kind alone does not say how it
// holds them.
enum Form : int {
  kAsSent = 0,
  // TIME: a time of day read as a date-time on day 0 (PostgreSQL's time) is
  // written as its clock, so that 24:00:00 stays 24:00:00 and is not the next
  // day's midnight.
  kClock,
  // DATETIME and TIMESTAMP: a text with a zone offset (SQLite's ISO 8601
  // texts), which MySQL refuses, is written as the instant it names, as a
  // time with zone from another engine is.
  kZonedText,
};

std::vector<int> ColumnForms(const TableSchema& schema, const Batch& batch, const std::vector<size_t>& cols) {
  std::vector<int> forms(cols.size(), kAsSent);
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto it = std::find_if(schema.columns.begin(), schema.columns.end(),
                                 [&](const ColumnDef& c) { return c.name == batch.columns[cols[i]]; });
    if (it == schema.columns.end()) continue;
    const ColumnType type = ParseColumnType(SqlEngine::kMysql, *it);
    if (type.family == TypeFamily::kTime) forms[i] = kClock;
    else if (type.family == TypeFamily::kTimestamp || type.family == TypeFamily::kTimestampTz) forms[i] = kZonedText;
  }
  return forms;
}

// Whether a date-time text ends in a zone offset ("Z", "+02:00", "-0500").
bool zonedText(std::string_view s) {
  if (s.size() <= 19) return false;
  return s.back() == 'Z' || s.find_first_of("+-", 19) != std::string_view::npos;
}

// The value as the column's form asks it written, or nothing when it goes as sent.
std::optional<Value> inForm(const Value& v, int form) {
  switch (form) {
    case kClock: {
      if (v.kind() != ValueKind::kTimestamp) return std::nullopt;
      const CivilTime c = v.as_time().Civil();
      if (c.year != 0 || c.month != 1) return std::nullopt;
      std::string out;
      AppendClock(out, (c.day - 1) * 24 + c.hour, c.minute, c.second);
      if (c.nanos != 0) AppendFractionDigits(out, c.nanos, 6);
      return Value::Text(std::move(out));
    }
    case kZonedText: {
      if (v.kind() != ValueKind::kText || !zonedText(v.as_text())) return std::nullopt;
      if (auto t = ParseSQLTime(v.as_text())) return Value::Time(*t);
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The date-time as the binary protocol carries it, in the session's zone;
// none for a year outside 0-9999.
std::optional<MYSQL_TIME> wireDateTime(const Timestamp& t, int32_t zone_offset) {
  MYSQL_TIME out{};
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  const CivilTime c = t.In(zone_offset).Civil();
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  out.year = static_cast<unsigned>(c.year);
  out.month = static_cast<unsigned>(c.month);
  out.day = static_cast<unsigned>(c.day);
  out.hour = static_cast<unsigned>(c.hour);
  out.minute = static_cast<unsigned>(c.minute);
  out.second = static_cast<unsigned>(c.second);
  out.second_part = static_cast<unsigned long>(c.nanos / 1000);
  return out;
}

// The dialect with plain inserts: rows for a table this target created empty,
// where a repeated key is not expected and stops the statement.
const Dialect& plainInserts() {
  static const Dialect d = [] {
    Dialect plain = dialect();
    plain.upsert_clause = nullptr;
    return plain;
  }();
  return d;
}

}  // namespace

std::unique_ptr<TargetAdapter> NewTarget() { return std::make_unique<Target>(); }

Result<> Target::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  return connectServer(ctx, config, db_, writerSetup());
}

Result<> Target::Close() {
  db_.Close();
  return {};
}

Result<> Target::Ping(const Context& ctx) { return db_.Ping(ctx); }
Result<PermissionCheck> Target::CheckPermissions(const Context& ctx) { return checkPermissions(ctx, db_); }
Result<DatabaseInfo> Target::GetInfo(const Context& ctx) { return getInfo(ctx, db_, config_); }
Result<std::vector<TableSchema>> Target::ListTables(const Context& ctx) { return listSchemas(ctx, db_); }
Result<TableSchema> Target::GetSchema(const Context& ctx, const std::string& table) {
  return getSchema(ctx, db_, table);
}

Result<> Target::AlterTable(const Context&, const std::string& table, const std::vector<SchemaChange>&) {
  return Fail(ErrorKind::kInvalid, "alter table {}: not supported by the mysql target", table);
}

Result<> Target::exec(const Context& ctx, const std::string& sql) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  if (auto r = (*conn)->Exec(sql); !r) return Unexpected(std::move(r.error()));
  return {};
}

Result<> Target::TruncateTables(const Context& ctx, const std::vector<std::string>& tables) {
  if (tables.empty()) return {};
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  auto refs = (*conn)->Select(
      "SELECT TABLE_NAME, REFERENCED_TABLE_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
      "WHERE CONSTRAINT_SCHEMA = DATABASE() ORDER BY TABLE_NAME, REFERENCED_TABLE_NAME",
      {});
  if (!refs) return Wrap(std::move(refs.error()), "read foreign keys");
  const std::set<std::string> selected(tables.begin(), tables.end());
  for (const auto& r : *refs) {
    const std::string child = r[0].value_or(""), parent = r[1].value_or("");
    if (selected.contains(parent) && !selected.contains(child))
      return Fail("cannot truncate {}: table {} references it and is not among the tables copied", Quote(parent),
                  Quote(child));
  }
  if (auto r = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) return Unexpected(std::move(r.error()));
  std::optional<Error> failed;
  for (const auto& t : tables) {
    if (auto r = (*conn)->Exec("TRUNCATE TABLE " + QuoteBacktick(t)); !r) {
      failed = std::move(r.error()).Wrap(fmt::format("truncate {}", t));
      break;
    }
  }
  auto restored = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 1");
  if (failed) return Unexpected(std::move(*failed));
  if (!restored) return Unexpected(std::move(restored.error()));
  return {};
}

Result<> Target::DropTable(const Context& ctx, const std::string& table) {
  // With foreign-key checks off for the statement, as a table that a key
  // references cannot be dropped otherwise; a key of a table left in place
  // points at the table again once it is created anew.
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  if (auto r = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) return Unexpected(std::move(r.error()));
  auto dropped = (*conn)->Exec("DROP TABLE IF EXISTS " + QuoteBacktick(table));
  auto restored = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 1");
  if (!dropped) return Unexpected(std::move(dropped.error()));
  if (!restored) return Unexpected(std::move(restored.error()));
  return {};
}

Result<> Target::TruncateTable(const Context& ctx, const std::string& table) {
  return exec(ctx, "TRUNCATE TABLE " + QuoteBacktick(table));
}

Result<int64_t> Target::CountRows(const Context& ctx, const std::string& table) {
  return countRows(ctx, db_, table);
}

Result<bool> Target::exists(const Context& ctx, const std::string& sql, const std::string& table,
                            const std::string& name) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  std::vector<my::Param> params = {my::Param::Text(table)};
  if (!name.empty()) params.push_back(my::Param::Text(name));
  auto rows = (*conn)->Select(sql, params);
  if (!rows) return Unexpected(std::move(rows.error()));
  return !rows->empty() && (*rows)[0][0] && *(*rows)[0][0] != "0";
}

Result<> Target::CreateTable(const Context& ctx, const TableSchema& schema) {
  auto existed = exists(ctx,
                        "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                        "AND table_name = ?",
                        schema.name, "");
  if (!existed) return Wrap(std::move(existed.error()), "create table {}", schema.name);
  const std::string sql = CreateTableSql(dialect(), schema);
  if (auto r = exec(ctx, sql); !r) return Unexpected(CreateTableError(std::move(r.error()), schema, sql));
  std::unique_lock lock(mu_);
  schemas_[schema.name] = schema;
  // Created here just now, so it holds no rows but this run's.
  if (!*existed) fresh_[schema.name] = true;
  return {};
}

Result<> Target::CreateView(const Context& ctx, const ViewDef& view) {
  auto found = exists(ctx,
                      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                      "AND table_name = ?",
                      view.name, "");
  if (!found) return Wrap(std::move(found.error()), "create view {}", view.name);
  if (*found) return {};
  if (auto r = exec(ctx, view.definition); !r) return Wrap(std::move(r.error()), "create view {}", view.name);
  return {};
}

Result<> Target::CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) {
  const bool trigger = object.kind == "trigger";
  auto found = exists(ctx,
                      trigger ? "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
                                "AND TRIGGER_NAME = ?"
                              : "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
                                "AND ROUTINE_NAME = ?",
                      object.name, "");
  if (!found) return Wrap(std::move(found.error()), "create {} {}", object.kind, object.name);
  if (*found) return {};
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // The body is read in the SQL mode it was written in (quoting, || and the
  // like); the connection goes back to the pool with the writers' own mode.
  if (auto r = (*conn)->Exec("SET @tavrin_sql_mode = @@SESSION.sql_mode, SESSION sql_mode = '" +
                             (*conn)->Escape(object.sql_mode) + "'");
      !r)
    return Wrap(std::move(r.error()), "create {} {}", object.kind, object.name);
  auto created = (*conn)->Exec(object.definition);
  auto restored = (*conn)->Exec("SET SESSION sql_mode = @tavrin_sql_mode");
  if (!created) return Wrap(std::move(created.error()), "create {} {}", object.kind, object.name);
  if (!restored) return Unexpected(std::move(restored.error()));
  return {};
}

Result<> Target::CreateIndexes(const Context& ctx, const std::string& table, const std::vector<IndexDef>& indexes) {
  std::vector<std::string> names, clauses;
  for (const auto& idx : indexes) {
    auto found = exists(ctx,
                        "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                        "AND TABLE_NAME = ? AND INDEX_NAME = ?",
                        table, idx.name);
    if (!found) return Wrap(std::move(found.error()), "check index {} existence", idx.name);
    if (*found) continue;
    if (idx.kind == "fulltext") {
      // InnoDB builds one full-text index per statement.
      if (auto r = exec(ctx, fmt::format("ALTER TABLE {} ADD FULLTEXT INDEX {} ({})", QuoteBacktick(table),
                                         QuoteBacktick(idx.name), QuoteList(dialect(), idx.columns)));
          !r)
        return Wrap(std::move(r.error()), "create index {} on {}", idx.name, table);
      continue;
    }
    // A prefix index keeps its length: MySQL indexes TEXT and BLOB columns
    // only by a prefix.
    names.push_back(idx.name);
    const char* kind = idx.kind == "spatial" ? "SPATIAL " : idx.unique ? "UNIQUE " : "";
    clauses.push_back(fmt::format("ADD {}INDEX {} {}", kind, QuoteBacktick(idx.name), IndexColumnsSql(dialect(), idx)));
  }
  if (clauses.empty()) return {};
  // All of a table's indexes in one statement: the server reads the table once
  // for all of them instead of once per index.
  if (auto r = exec(ctx, fmt::format("ALTER TABLE {} {}", QuoteBacktick(table), Join(clauses, ", "))); !r)
    return Wrap(std::move(r.error()), "create index {} on {}", Join(names, ", "), table);
  return {};
}

Result<bool> Target::foreignKeyHolds(const Context& ctx, const std::string& table, const ForeignKey& fk) {
  // A row breaks the key when all its key columns have values (a NULL in any
  // of them exempts the row) and the referenced table has no row with them.
  std::vector<std::string> on, set;
  for (size_t i = 0; i < fk.columns.size() && i < fk.ref_columns.size(); ++i) {
    on.push_back(fmt::format("p.{} = c.{}", QuoteBacktick(fk.ref_columns[i]), QuoteBacktick(fk.columns[i])));
    set.push_back(fmt::format("c.{} IS NOT NULL", QuoteBacktick(fk.columns[i])));
  }
  if (on.empty()) return false;
  const std::string sql = fmt::format("SELECT 1 FROM {} c LEFT JOIN {} p ON {} WHERE p.{} IS NULL AND {} LIMIT 1",
                                      QuoteBacktick(table), QuoteBacktick(fk.ref_table), Join(on, " AND "),
                                      QuoteBacktick(fk.ref_columns[0]), Join(set, " AND "));
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  auto rows = (*conn)->Select(sql, {});
  if (!rows) return Unexpected(std::move(rows.error()));
  return rows->empty();
}

Result<> Target::CreateConstraints(const Context& ctx, const std::string& table,
                                   const std::vector<ForeignKey>& foreign_keys,
                                   const std::vector<CheckConstraint>& checks) {
  const std::string exists_sql =
      "SELECT COUNT(*) FROM information_schema.TABLE_CONSTRAINTS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = ? AND CONSTRAINT_NAME = ?";
  // Added with the server's checks on, a foreign key makes it copy the whole
  // table (and rebuild its indexes) to check the rows. The rows are checked
  // here instead, by one indexed query each, and the keys are then added
  // without the copy. A key some row breaks is added with the server's checks
  // on, so that it fails with the server's own message.
  std::vector<std::string> names, clauses;
  for (const auto& fk : foreign_keys) {
    auto found = exists(ctx, exists_sql, table, fk.name);
    if (!found) return Wrap(std::move(found.error()), "check fk existence {}", fk.name);
    if (*found) continue;
    const std::string clause =
        fmt::format("ADD CONSTRAINT {} {}", QuoteBacktick(fk.name), ForeignKeyClause(dialect(), fk));
    auto holds = foreignKeyHolds(ctx, table, fk);
    if (!holds) return Wrap(std::move(holds.error()), "check rows for foreign key {}.{}", table, fk.name);
    if (!*holds) {
      if (auto r = exec(ctx, fmt::format("ALTER TABLE {} {}", QuoteBacktick(table), clause)); !r)
        return Wrap(std::move(r.error()), "add foreign key {}.{}", table, fk.name);
      continue;
    }
    names.push_back(fk.name);
    clauses.push_back(clause);
  }
  if (!clauses.empty()) {
    auto conn = db_.Acquire(ctx);
    if (!conn) return Unexpected(std::move(conn.error()));
    if (auto r = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) return Unexpected(std::move(r.error()));
    auto added = (*conn)->Exec(fmt::format("ALTER TABLE {} {}", QuoteBacktick(table), Join(clauses, ", ")));
    auto restored = (*conn)->Exec("SET FOREIGN_KEY_CHECKS = 1");
    if (!added) return Wrap(std::move(added.error()), "add foreign key {}.{}", table, Join(names, ", "));
    if (!restored) return Unexpected(std::move(restored.error()));
  }
  // The checks in one statement: the server checks the rows in one pass.
  names.clear();
  clauses.clear();
  for (const auto& check : checks) {
    auto found = exists(ctx, exists_sql, table, check.name);
    if (!found) return Wrap(std::move(found.error()), "check constraint existence {}", check.name);
    if (*found) continue;
    names.push_back(check.name);
    clauses.push_back(fmt::format("ADD CONSTRAINT {} CHECK ({})", QuoteBacktick(check.name), check.expression));
  }
  if (clauses.empty()) return {};
  if (auto r = exec(ctx, fmt::format("ALTER TABLE {} {}", QuoteBacktick(table), Join(clauses, ", "))); !r)
    return Wrap(std::move(r.error()), "add check {}.{}", table, Join(names, ", "));
  return {};
}

Result<TableSchema> Target::cachedSchema(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = schemas_.find(table); it != schemas_.end()) return it->second;
  }
  auto schema = getSchema(ctx, db_, table);
  if (!schema) return Unexpected(std::move(schema.error()));
  std::unique_lock lock(mu_);
  return schemas_.try_emplace(table, std::move(*schema)).first->second;
}

bool Target::fresh(const std::string& table) {
  std::shared_lock lock(mu_);
  auto it = fresh_.find(table);
  return it != fresh_.end() && it->second;
}

// One transaction on one pooled connection, across the batches of one table.
class Target::Group : public PooledWriteGroup<my::Conn> {
 public:
  Group(Target& target, std::string table, TableSchema schema, std::set<std::string> generated, my::Lease lease)
      : PooledWriteGroup(std::move(lease)),
        target_(target),
        table_(std::move(table)),
        schema_(std::move(schema)),
        generated_(std::move(generated)) {}

  Result<bool> Write(const Context&, const Batch& given) override {
    if (given.rows == 0) return true;
    std::optional<Batch> kept;
    const Batch& batch = WithoutColumns(given, generated_, kept);
    const std::vector<size_t> cols = WriteColumns(batch);
    if (cols.empty()) return Fail(ErrorKind::kInvalid, "write batch into {}: the rows have no columns", table_);
    const std::vector<int> forms = ColumnForms(schema_, batch, cols);
    if (auto r = begin(); !r) return Unexpected(std::move(r.error()));
    if (target_.fresh(table_)) {
      auto inserted = target_.writeRows(conn(), table_, batch, schema_, forms, /*upsert=*/false);
      if (inserted) return wrote();
      if (inserted.error().kind() != ErrorKind::kConflict) return Unexpected(std::move(inserted.error()));
      // The insert met a row already there: the transaction is rolled back
      // with whatever this group wrote, and the table goes on by upsert. The
      // caller writes earlier batches again.
      tx_.reset();
      {
        std::unique_lock lock(target_.mu_);
        target_.fresh_[table_] = false;
      }
      if (batches() > 0) return false;
      if (auto r = begin(); !r) return Unexpected(std::move(r.error()));
    }
    return wrote(target_.writeRows(conn(), table_, batch, schema_, forms, /*upsert=*/true));
  }

 private:
  Target& target_;
  const std::string table_;
  const TableSchema schema_;
  const std::set<std::string> generated_;
};

Result<std::unique_ptr<WriteGroup>> Target::BeginGroup(const Context& ctx, const std::string& table) {
  auto schema = cachedSchema(ctx, table);
  if (!schema) return Unexpected(std::move(schema.error()));
  auto generated = generatedColumns(ctx, table);
  if (!generated) return Wrap(std::move(generated.error()), "read generated columns of {}", table);
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  return std::unique_ptr<WriteGroup>(
      std::make_unique<Group>(*this, table, std::move(*schema), std::move(*generated), std::move(*conn)));
}

Result<std::set<std::string>> Target::generatedColumns(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (generated_) {
      auto it = generated_->find(table);
      return it == generated_->end() ? std::set<std::string>{} : it->second;
    }
  }
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // MySQL 8 also marks columns with expression defaults "DEFAULT_GENERATED";
  // those take values.
  auto rows = (*conn)->Select(
      "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND (EXTRA LIKE '%VIRTUAL GENERATED%' OR EXTRA LIKE '%STORED GENERATED%' OR EXTRA LIKE '%PERSISTENT%')",
      {});
  if (!rows) return Unexpected(std::move(rows.error()));
  std::map<std::string, std::set<std::string>> all;
  for (const auto& r : *rows) all[r[0].value_or("")].insert(r[1].value_or(""));
  std::unique_lock lock(mu_);
  if (!generated_) generated_ = std::move(all);
  auto it = generated_->find(table);
  return it == generated_->end() ? std::set<std::string>{} : it->second;
}

Result<> Target::WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) {
  return WriteInOneGroup(*this, ctx, table, batch);
}

Result<> Target::writeRows(my::Conn& conn, const std::string& table, const Batch& batch, const TableSchema& schema,
                           const std::vector<int>& forms, bool upsert) {
  const std::vector<size_t> cols = WriteColumns(batch);
  const std::vector<std::string> keys = schema.PrimaryKey();
  std::vector<std::string> names;
  for (size_t c : cols) names.push_back(batch.columns[c]);

  const uint64_t budget = conn.MaxPacket() > 2 * kPacketMargin ? conn.MaxPacket() - kPacketMargin
                                                                : conn.MaxPacket() / 2;
  const size_t max_rows = std::max<size_t>(1, std::min(kChunkRows, kMaxParams / cols.size()));

  std::vector<my::Param> params;
  std::deque<std::string> scratch;  // texts of converted values, alive for one statement
  std::deque<Value> formed;         // values written in their column's form, alive for one statement
  std::deque<MYSQL_TIME> times;     // date-times in the protocol's form, alive for one statement
  int64_t row = 0;
  while (row < batch.rows) {
    params.clear();
    scratch.clear();
    formed.clear();
    times.clear();
    const size_t n = ChunkRows(batch, cols, row, std::min<size_t>(max_rows, batch.rows - row), budget,
                               [](const Value& v, size_t) { return valueBytes(v); });
    for (size_t in_chunk = 0; in_chunk < n; ++in_chunk, ++row) {
      auto values = batch.Row(row);
      for (size_t i = 0; i < cols.size(); ++i) {
        const Value* value = &values[cols[i]];
        if (forms[i] != kAsSent)
          if (auto f = inForm(*value, forms[i])) value = &formed.emplace_back(std::move(*f));
        const Value& v = *value;
        switch (v.kind()) {
          case ValueKind::kAbsent:
          case ValueKind::kNull: params.push_back(my::Param::Null()); break;
          case ValueKind::kInt: params.push_back(my::Param::Int(v.as_int())); break;
          case ValueKind::kUint: params.push_back(my::Param::Uint(v.as_uint())); break;
          // The shortest text that reads back as the same float, so a FLOAT
          // column stores the value it came from and a DOUBLE one no noise digits.
          case ValueKind::kFloat32:
            params.push_back(my::Param::Text(scratch.emplace_back(fmt::format("{}", v.as_float32()))));
            break;
          case ValueKind::kFloat64: params.push_back(my::Param::Double(v.as_float64())); break;
          case ValueKind::kBool: params.push_back(my::Param::Int(v.as_bool() ? 1 : 0)); break;
          case ValueKind::kText: params.push_back(my::Param::Text(v.as_text())); break;
          case ValueKind::kBytes: params.push_back(my::Param::Bytes(v.as_bytes())); break;
          // A date-time goes in the protocol's own form, for the server to
          // store without reading text; one beyond what it holds goes as
          // text, for the server to refuse in its own words.
          case ValueKind::kTimestamp:
            if (auto t = wireDateTime(v.as_time(), db_.zone_offset))
              params.push_back(my::Param::DateTime(&times.emplace_back(*t)));
            else
              params.push_back(my::Param::Text(scratch.emplace_back(formatDateTime(v.as_time(), db_.zone_offset))));
            break;
        }
      }
    }
    if (auto r = conn.Execute(InsertSql(upsert ? dialect() : plainInserts(), table, names, keys, n), params); !r)
      return Wrap(std::move(r.error()), "insert chunk into {}", table);
  }
  return {};
}

}  // namespace tavrin::adapters::mysql
