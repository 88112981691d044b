#include "adapters/postgres/target.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <cstring>
#include <mutex>
#include <optional>

#include "adapters/postgres/codec.h"
#include "adapters/postgres/copy_binary.h"
#include "adapters/postgres/native.h"
#include "adapters/types.h"
#include "adapters/write_group.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters::postgres {
namespace {

// Tries of a foreign key that the server cancelled as part of a deadlock.
constexpr int kDeadlockAttempts = 3;

// COPY rows are handed to the client in blocks of about this size: small enough
// that the server parses one block while the next is being encoded.
constexpr size_t kCopyBlockBytes = 128 << 10;

// Whether each written column is bytea, by the schema's column types.
std::vector<bool> byteaColumns(const Batch& batch, const std::vector<size_t>& cols, const TableSchema& schema) {
  std::vector<bool> out;
  out.reserve(cols.size());
  for (size_t c : cols) {
    bool bytea = false;
    for (const auto& def : schema.columns)
      if (def.name == batch.columns[c]) bytea = isByteaType(def.type);
    out.push_back(bytea);
  }
  return out;
}

// Whether the batch can go in COPY's binary format: every written column has a
// binary codec, and every value fits it.
bool binaryBatch(const Batch& batch, const std::vector<size_t>& cols, const std::vector<BinaryCodec>& codecs) {
  for (BinaryCodec c : codecs)
    if (c == BinaryCodec::kNone) return false;
  for (int64_t i = 0; i < batch.rows; ++i) {
    auto row = batch.Row(i);
    for (size_t j = 0; j < cols.size(); ++j) {
      const Value& v = row[cols[j]];
      if (!v.is_nullish() && !binaryEncodable(codecs[j], v)) return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<TargetAdapter> NewTarget() { return std::make_unique<Target>(); }

Result<> Target::Connect(const Context& ctx, const ConnectionConfig& config) {
  config_ = config;
  return connectPool(ctx, config, db_, kSessionSetup);
}

Result<> Target::Close() {
  db_.Close();
  return {};
}

Result<> Target::Ping(const Context& ctx) {
  return db_.Ping(ctx);
}

Result<std::vector<TableSchema>> Target::ListTables(const Context& ctx) {
  return listSchemas(ctx, db_);
}

Result<TableSchema> Target::GetSchema(const Context& ctx, const std::string& table) {
  return getSchema(ctx, db_, table);
}

Result<PermissionCheck> Target::CheckPermissions(const Context& ctx) {
  return checkPermissions(ctx, db_);
}

Result<DatabaseInfo> Target::GetInfo(const Context& ctx) {
  return getInfo(ctx, db_, config_);
}

Result<> Target::AlterTable(const Context&, const std::string& table, const std::vector<SchemaChange>&) {
  return Fail(ErrorKind::kInvalid, "alter table {}: not supported by the postgres target", table);
}

Result<> Target::exec(const Context& ctx, const std::string& sql) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  return (*conn)->Exec(sql);
}

Result<> Target::DropTable(const Context& ctx, const std::string& table) {
  return exec(ctx, "DROP TABLE IF EXISTS " + QuoteTable(table) + " CASCADE");
}

Result<> Target::TruncateTable(const Context& ctx, const std::string& table) {
  return exec(ctx, "TRUNCATE TABLE " + QuoteTable(table));
}

Result<> Target::TruncateTables(const Context& ctx, const std::vector<std::string>& tables) {
  if (tables.empty()) return {};
  std::vector<std::string> quoted;
  for (const auto& t : tables) quoted.push_back(QuoteTable(t));
  return exec(ctx, "TRUNCATE TABLE " + Join(quoted, ", "));
}

Result<int64_t> Target::CountRows(const Context& ctx, const std::string& table) {
  return countRows(ctx, db_, table);
}

Result<bool> Target::tableExists(const Context& ctx, const std::string& table) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const TableName name = SplitTableName(table);
  const pg::Param params[] = {name.schema, name.table};
  auto rows = (*conn)->Query("SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = $1 AND tablename = $2", params);
  if (!rows) return Unexpected(std::move(rows.error()));
  return rows->RowCount() > 0;
}

// Whether COPY may stand in for the upsert when writing `schema`'s table. It may
// when the table has the unique index the upsert's conflict clause names: then a
// row the upsert would update or skip makes the COPY fail instead, and the batch
// is written again by upsert. A table without key columns is always eligible
// (its upsert skips rows that break any unique index; COPY fails on them). An
// existing table whose primary key is not the schema's is not: its upsert fails
// where a COPY would succeed.
Result<bool> Target::copyEligible(const Context& ctx, const TableSchema& schema) {
  auto want = schema.PrimaryKey();
  if (want.empty()) return true;
  auto existed = tableExists(ctx, schema.name);
  if (!existed) return Unexpected(std::move(existed.error()));
  if (!*existed) return true;
  auto actual = getSchema(ctx, db_, schema.name);
  if (!actual) return Unexpected(std::move(actual.error()));
  auto have = actual->PrimaryKey();
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  return want == have;
}

std::vector<std::string> Target::TakeSchemaNotes() {
  std::unique_lock lock(mu_);
  return std::exchange(notes_, {});
}

Result<TableSchema> Target::withCaseInsensitiveText(const Context& ctx, TableSchema schema) {
  auto citext = [](const ColumnDef& c) { return ToLower(TrimSpace(c.type)) == "citext"; };
  if (std::none_of(schema.columns.begin(), schema.columns.end(), citext)) return schema;
  std::optional<bool> known;
  {
    std::shared_lock lock(mu_);
    known = citext_;
  }
  if (!known) {
    // A trusted extension since PostgreSQL 13: whoever may create objects in
    // the database may add it.
    auto made = exec(ctx, "CREATE EXTENSION IF NOT EXISTS citext");
    if (!made && made.error().cancelled()) return Unexpected(std::move(made.error()));
    std::unique_lock lock(mu_);
    if (!citext_) {
      citext_ = made.has_value();
      if (!made)
        notes_.push_back(fmt::format("case-insensitive columns are created as text, which compares with letter "
                                     "case: the citext extension could not be created: {}",
                                     made.error().message()));
    }
    known = citext_;
  }
  if (!*known)
    for (auto& c : schema.columns)
      if (citext(c)) c.type = "text";
  return schema;
}

Result<> Target::createEnumTypes(const Context& ctx, const TableSchema& schema) {
  for (const auto& c : schema.columns) {
    // A domain over an enum names the domain, which the schema copy brings.
    if (c.enum_labels.empty() || !c.base_type.empty()) continue;
    auto conn = db_.Acquire(ctx);
    if (!conn) return Unexpected(std::move(conn.error()));
    const pg::Param params[] = {c.type};
    auto found = (*conn)->Query(
        "SELECT to_regtype($1) IS NOT NULL, (SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder) "
        "FROM pg_catalog.pg_enum e WHERE e.enumtypid = to_regtype($1))",
        params);
    if (!found) return Wrap(std::move(found.error()), "create type {}", c.type);
    std::vector<std::string> quoted;
    for (const auto& l : c.enum_labels) {
      std::string q = "'";
      for (char ch : l) q += ch == '\'' ? std::string("''") : std::string(1, ch);
      quoted.push_back(q + "'");
    }
    if (found->Get(0, 0) == "t") {
      std::vector<std::string> have;
      if (auto labels = found->GetOptional(0, 1); labels)
        if (auto parsed = json::Parse(*labels); parsed && parsed->is_array())
          for (const auto& v : *parsed)
            if (v.is_string()) have.push_back(v.get<std::string>());
      if (have != c.enum_labels)
        return Fail(ErrorKind::kConflict, "create type {}: a type of that name exists with other labels", c.type);
      continue;
    }
    if (auto r = (*conn)->Exec(fmt::format("CREATE TYPE {} AS ENUM ({})", c.type, Join(quoted, ", "))); !r)
      return Wrap(std::move(r.error()), "create type {}", c.type);
  }
  return {};
}

Result<> Target::CreateTable(const Context& ctx, const TableSchema& given) {
  auto eligible = copyEligible(ctx, given);
  if (!eligible) return Wrap(std::move(eligible.error()), "create table {}", given.name);
  // A table of a schema other than public comes with its schema.
  if (const TableName name = SplitTableName(given.name); name.schema != "public") {
    if (auto r = exec(ctx, "CREATE SCHEMA IF NOT EXISTS " + QuoteDouble(name.schema)); !r)
      return Wrap(std::move(r.error()), "create schema {} for table {}", name.schema, given.name);
  }
  auto schema = withCaseInsensitiveText(ctx, given);
  if (!schema) return Wrap(std::move(schema.error()), "create table {}", given.name);
  if (auto r = createEnumTypes(ctx, *schema); !r) return Wrap(std::move(r.error()), "create table {}", given.name);
  return createTable(ctx, *schema, *eligible);
}

Result<> Target::createTable(const Context& ctx, const TableSchema& schema, bool eligible) {
  const std::string sql = CreateTableSql(dialect(), schema);
  if (auto r = exec(ctx, sql); !r) return Unexpected(CreateTableError(std::move(r.error()), schema, sql));
  std::unique_lock lock(mu_);
  schemas_[schema.name] = schema;
  copy_first_[schema.name] = eligible;
  return {};
}

Result<> Target::CreateView(const Context& ctx, const ViewDef& view) {
  const TableName name = SplitTableName(view.name);
  auto conn = db_.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "create view {}", view.name);
  const pg::Param params[] = {name.schema, name.table};
  auto found = (*conn)->Query("SELECT 1 FROM pg_catalog.pg_views WHERE schemaname = $1 AND viewname = $2", params);
  if (!found) return Wrap(std::move(found.error()), "create view {}", view.name);
  if (found->RowCount() > 0) return {};
  if (name.schema != "public") {
    if (auto r = (*conn)->Exec("CREATE SCHEMA IF NOT EXISTS " + QuoteDouble(name.schema)); !r)
      return Wrap(std::move(r.error()), "create schema {} for view {}", name.schema, view.name);
  }
  if (auto r = (*conn)->Exec(view.definition); !r) return Wrap(std::move(r.error()), "create view {}", view.name);
  return {};
}

Result<> Target::CreateSchemaObject(const Context& ctx, const SchemaObjectDef& object) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "create {} {}", object.kind, object.name);
  if (object.kind == "trigger") {
    const TableName t = SplitTableName(object.table);
    const pg::Param params[] = {t.schema, t.table, object.name};
    auto found = (*conn)->Query("SELECT 1 FROM pg_catalog.pg_trigger WHERE tgrelid = " + RegclassParams(1) +
                                    " AND tgname = $3",
                                params);
    if (!found) return Wrap(std::move(found.error()), "create trigger {}", object.name);
    if (found->RowCount() > 0) return {};
  } else if (const TableName f = SplitTableName(object.name); f.schema != "public") {
    if (auto r = (*conn)->Exec("CREATE SCHEMA IF NOT EXISTS " + QuoteDouble(f.schema)); !r)
      return Wrap(std::move(r.error()), "create schema {} for {} {}", f.schema, object.kind, object.name);
  }
  // A function's statement is CREATE OR REPLACE: one there already is the same.
  if (auto r = (*conn)->Exec(object.definition); !r)
    return Wrap(std::move(r.error()), "create {} {}", object.kind, object.name);
  return {};
}

Result<> Target::SetSequences(const Context& ctx, const std::vector<SequenceValue>& sequences) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  for (const auto& seq : sequences) {
    const std::string value = std::to_string(seq.last_value);
    const pg::Param params[] = {seq.schema, seq.name, value};
    auto r = (*conn)->Query(
        "SELECT pg_catalog.setval(c.oid, $3::bigint) FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'S'",
        params);
    if (!r) return Wrap(std::move(r.error()), "set sequence {}.{}", seq.schema, seq.name);
  }
  return {};
}

Result<> Target::SetCountersPastKeys(const Context& ctx, const std::string& table) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  // Serial and identity columns, with the sequence each draws from.
  const std::string qualified = QuoteTable(table);
  const pg::Param params[] = {qualified};
  auto rows = (*conn)->Query(
      "SELECT a.attname, s FROM pg_catalog.pg_attribute a, "
      "LATERAL pg_catalog.pg_get_serial_sequence($1, a.attname) s "
      "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped AND s IS NOT NULL",
      params);
  if (!rows) return Wrap(std::move(rows.error()), "read counters of {}", table);
  for (int r = 0; r < rows->RowCount(); ++r) {
    const std::string column(rows->Get(r, 0)), sequence(rows->Get(r, 1));
    // The server's name of the sequence is quoted as an identifier already; as
    // a literal, its single quotes are doubled.
    std::string literal;
    for (char c : sequence) literal += c == '\'' ? std::string("''") : std::string(1, c);
    const std::string sql = fmt::format(
        "SELECT pg_catalog.setval('{}', m) FROM (SELECT max({})::bigint AS m FROM {}) k, {} q "
        "WHERE m IS NOT NULL AND (m > q.last_value OR (m = q.last_value AND NOT q.is_called))",
        literal, QuoteDouble(column), qualified, sequence);
    if (auto set = (*conn)->Query(sql); !set) return Wrap(std::move(set.error()), "set counter of {}.{}", table, column);
  }
  return {};
}

Result<> Target::CreateIndexes(const Context& ctx, const std::string& table, const std::vector<IndexDef>& indexes) {
  for (const auto& idx : indexes) {
    // Tables get their indexes in parallel: another table's index may take the
    // name between the look and the statement, and the name is looked up again.
    for (int attempt = 1;; ++attempt) {
      auto name = indexName(ctx, table, idx.name);
      if (!name) return Wrap(std::move(name.error()), "create index {} on {}", idx.name, table);
      if (name->exists) break;
      // Only its own statement describes it (expressions, a WHERE clause,
      // another method); it names the index, so it runs under that name only.
      if (idx.kind == "statement" && name->name != idx.name)
        return Fail(ErrorKind::kInvalid, "create index {} on {}: another table holds that name", idx.name, table);
      auto r = exec(ctx, idx.kind == "statement" ? idx.definition
                                                 : CreateIndexSql(dialect(), table, name->name, idx, false));
      if (r) break;
      const std::string& message = r.error().message();
      const bool taken = message.find("(SQLSTATE 42P07)") != std::string::npos ||
                         message.find("pg_class_relname_nsp_index") != std::string::npos;
      if (!taken || attempt == 3) return Wrap(std::move(r.error()), "create index {} on {}", idx.name, table);
    }
  }
  return {};
}

// MySQL names an index within its table (`KEY (email)` is `email` in every
// table that has one); PostgreSQL names indexes and tables within the schema.
// A name that something other than this table's index holds takes the
// table's name in front, so that one table's index is never passed over for
// another's namesake.
Result<Target::IndexName> Target::indexName(const Context& ctx, const std::string& table, const std::string& name) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const TableName t = SplitTableName(table);
  for (const std::string& candidate : {name, t.table + "_" + name}) {
    const pg::Param params[] = {t.schema, t.table, candidate};
    auto rows = (*conn)->Query(
        "SELECT COALESCE(i.indrelid = " + RegclassParams(1) + ", false) FROM pg_catalog.pg_class c "
        "LEFT JOIN pg_catalog.pg_index i ON i.indexrelid = c.oid WHERE c.relname = $3 "
        "AND c.relnamespace = (SELECT relnamespace FROM pg_catalog.pg_class WHERE oid = " + RegclassParams(1) + ")",
        params);
    if (!rows) return Unexpected(std::move(rows.error()));
    if (rows->RowCount() == 0) return IndexName{candidate, false};
    if (rows->Get(0, 0) == "t") return IndexName{candidate, true};
  }
  return Fail("the names {} and {} are taken by other tables or their indexes", Quote(name),
              Quote(t.table + "_" + name));
}

Result<bool> Target::constraintExists(const Context& ctx, const std::string& table, const std::string& name) {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const TableName t = SplitTableName(table);
  const pg::Param params[] = {t.schema, t.table, name};
  auto rows = (*conn)->Query(
      "SELECT COUNT(*) FROM pg_catalog.pg_constraint WHERE conrelid = " + RegclassParams(1) + " AND conname = $3",
      params);
  if (!rows) return Unexpected(std::move(rows.error()));
  return rows->RowCount() > 0 && rows->Get(0, 0) != "0";
}

Result<> Target::CreateConstraints(const Context& ctx, const std::string& table,
                                   const std::vector<ForeignKey>& foreign_keys,
                                   const std::vector<CheckConstraint>& checks) {
  for (const auto& fk : foreign_keys) {
    auto exists = constraintExists(ctx, table, fk.name);
    if (!exists) return Wrap(std::move(exists.error()), "check fk existence {}", fk.name);
    if (*exists) continue;
    const std::string sql = fmt::format("ALTER TABLE {} ADD CONSTRAINT {} {}", QuoteTable(table),
                                        QuoteDouble(fk.name), ForeignKeyClause(dialect(), fk));
    // Keys added to several tables at once can lock each other's tables in
    // turn (two tables that reference each other); the server then cancels
    // one statement as a deadlock, which a second try no longer meets.
    auto r = exec(ctx, sql);
    for (int attempt = 1; attempt < kDeadlockAttempts && !r && r.error().message().ends_with("(SQLSTATE 40P01)");
         ++attempt)
      r = exec(ctx, sql);
    if (!r) return Wrap(std::move(r.error()), "add foreign key {}.{}", table, fk.name);
  }
  for (const auto& ck : checks) {
    auto exists = constraintExists(ctx, table, ck.name);
    if (!exists) return Wrap(std::move(exists.error()), "check constraint existence {}", ck.name);
    if (*exists) continue;
    auto r = exec(ctx, fmt::format("ALTER TABLE {} ADD CONSTRAINT {} CHECK ({})", QuoteTable(table),
                                   QuoteDouble(ck.name), ck.expression));
    if (!r) return Wrap(std::move(r.error()), "add check constraint {}.{}", table, ck.name);
  }
  return {};
}

Result<TableSchema> Target::cachedSchema(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = schemas_.find(table); it != schemas_.end()) return it->second;
  }
  // Tables this target did not create (the native schema copy creates them)
  // are read from the catalog, from the second one on all at once.
  if (readAllNow(schemas_read_)) {
    auto all = listSchemas(ctx, db_);
    if (!all) return Unexpected(std::move(all.error()));
    std::unique_lock lock(mu_);
    for (auto& s : *all) schemas_.try_emplace(s.name, std::move(s));
    if (auto it = schemas_.find(table); it != schemas_.end()) return it->second;
  }
  // Read without the lock; two first writes may both read, and the later store wins.
  auto schema = getSchema(ctx, db_, table);
  if (!schema) return Unexpected(std::move(schema.error()));
  std::unique_lock lock(mu_);
  schemas_[table] = *schema;
  return schema;
}

bool Target::readAllNow(CatalogReads& reads) {
  std::unique_lock lock(mu_);
  const bool now = !reads.all && ++reads.single > 1;
  if (now) reads.all = true;
  return now;
}

Result<std::map<std::string, ColumnType>> Target::columnTypes(const Context& ctx, const std::string& table) {
  {
    std::shared_lock lock(mu_);
    if (auto it = column_types_.find(table); it != column_types_.end()) return it->second;
  }
  auto byName = [](const std::vector<ColumnType>& types) {
    std::map<std::string, ColumnType> out;
    for (const auto& c : types) out.emplace(c.name, c);
    return out;
  };
  if (readAllNow(types_read_)) {
    auto all = listColumnTypes(ctx, db_);
    if (!all) return Unexpected(std::move(all.error()));
    std::unique_lock lock(mu_);
    for (const auto& [name, types] : *all) column_types_.try_emplace(name, byName(types));
    if (auto it = column_types_.find(table); it != column_types_.end()) return it->second;
  }
  auto types = getColumnTypes(ctx, db_, table);
  if (!types) return Unexpected(std::move(types.error()));
  auto out = byName(*types);
  std::unique_lock lock(mu_);
  column_types_[table] = out;
  return out;
}

Result<bool> Target::takesWire(const Context& ctx, const std::string& table, const WireRows& wire,
                               const std::vector<std::string>& columns) {
  // Types the server itself defines have the same OID in every database;
  // those made in a database (enums, domains, composites) have OIDs of their
  // own there, from this one on.
  constexpr Oid kFirstNormalObjectId = 16384;
  if (wire.encoding != kPostgresBinary || wire.types.size() != columns.size()) return false;
  auto types = columnTypes(ctx, table);
  if (!types) return Unexpected(std::move(types.error()));
  for (size_t c = 0; c < columns.size(); ++c) {
    auto it = types->find(columns[c]);
    if (it == types->end() || it->second.generated || it->second.type != wire.types[c] ||
        it->second.type >= kFirstNormalObjectId)
      return false;
  }
  return true;
}

std::vector<size_t> Target::writtenColumns(const Batch& batch, const std::map<std::string, ColumnType>* types) {
  std::vector<size_t> cols = WriteColumns(batch);
  if (types) {
    std::erase_if(cols, [&](size_t c) {
      auto it = types->find(batch.columns[c]);
      return it != types->end() && it->second.generated;
    });
  }
  return cols;
}

// One transaction on one pooled connection, across the batches of one table.
class Target::Group : public PooledWriteGroup<pg::Conn> {
 public:
  Group(Target& target, std::string table, TableSchema schema, pg::Lease lease)
      : PooledWriteGroup(std::move(lease)), target_(target), table_(std::move(table)), schema_(std::move(schema)) {}

  // The batches of a group go into one COPY statement where they can: the
  // server then sets a statement up once per group instead of once per batch,
  // and stores each batch's rows while the next page is read.
  Result<bool> Write(const Context& ctx, const Batch& batch) override {
    if (batch.rows == 0) return true;
    if (target_.use_copy_) return wrote(target_.writeBatchCopy(ctx, conn(), table_, batch, schema_, tx_, copy_));
    if (target_.copyFirst(table_)) {
      // Most batches of a migration are new rows: COPY them, which costs the
      // server a fraction of an upsert. A COPY the server refuses (a row
      // already there, or any other error) aborts the transaction; the table
      // then goes on by upsert, which also reports the error of a batch that
      // cannot be written. Batches this group wrote before are lost with the
      // transaction, so the caller writes them again.
      auto r = target_.writeBatchCopy(ctx, conn(), table_, batch, schema_, tx_, copy_);
      if (r || ctx.Done()) return wrote(std::move(r));
      stopCopying();
      if (batches() > 0) return false;
    }
    if (auto ended = endCopy(ctx); !ended || !*ended) return ended;
    return wrote(target_.writeBatchUpsert(ctx, conn(), table_, batch, schema_, tx_));
  }

  Result<bool> Commit(const Context& ctx) override {
    if (auto ended = endCopy(ctx); !ended || !*ended) return ended;
    return commitOpen();
  }

 private:
  // Ends the open COPY, if any: false when the server refused it and the
  // table goes on by upsert, so that the group is to be written again.
  Result<bool> endCopy(const Context& ctx) {
    if (!copy_) return true;
    auto ended = copy_->Finish();
    copy_.reset();
    if (ended) return true;
    if (target_.use_copy_ || ctx.Done()) return Wrap(std::move(ended.error()), "copy flush {}", table_);
    stopCopying();
    return false;
  }
  // Rolls the transaction back and puts the table on the upsert for good.
  void stopCopying() {
    copy_.reset();
    tx_.reset();
    std::unique_lock lock(target_.mu_);
    target_.copy_first_[table_] = false;
  }

  Target& target_;
  const std::string table_;
  const TableSchema schema_;
  // Destroyed before the base's transaction, which cannot end while a COPY runs.
  std::optional<OpenCopy> copy_;
};

Result<std::unique_ptr<WriteGroup>> Target::BeginGroup(const Context& ctx, const std::string& table) {
  auto schema = cachedSchema(ctx, table);
  if (!schema) return Unexpected(std::move(schema.error()));
  auto conn = db_.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "begin tx");
  return std::unique_ptr<WriteGroup>(std::make_unique<Group>(*this, table, std::move(*schema), std::move(*conn)));
}

Result<> Target::WriteBatch(const Context& ctx, const std::string& table, const Batch& batch) {
  return WriteInOneGroup(*this, ctx, table, batch);
}

bool Target::copyFirst(const std::string& table) {
  std::shared_lock lock(mu_);
  auto it = copy_first_.find(table);
  return it == copy_first_.end() || it->second;
}

Result<> Target::writeBatchUpsert(const Context& ctx, pg::Conn& conn, const std::string& table, const Batch& batch,
                                  const TableSchema& schema, std::optional<pg::Transaction>& tx) {
  if (batch.wire) {
    auto decoded = decodeWire(table, batch);
    if (!decoded) return Unexpected(std::move(decoded.error()));
    return writeBatchUpsert(ctx, conn, table, *decoded, schema, tx);
  }
  const auto types = columnTypes(ctx, table);
  const std::vector<size_t> cols = writtenColumns(batch, types ? &*types : nullptr);
  if (cols.empty()) return Fail(ErrorKind::kInvalid, "write batch into {}: the first record has no columns", table);
  const std::vector<bool> bytea = byteaColumns(batch, cols, schema);
  const size_t width = cols.size();

  std::vector<std::string> names;
  for (size_t c : cols) names.push_back(batch.columns[c]);
  const std::vector<std::string> keys = schema.PrimaryKey();
  const size_t rows_per_stmt = std::max<size_t>(1, kMaxParams / width);
  const size_t total = static_cast<size_t>(batch.rows);

  if (!tx) {
    auto begun = pg::Transaction::Begin(conn);
    if (!begun) return Wrap(std::move(begun.error()), "begin tx");
    tx.emplace(std::move(*begun));
  }

  std::map<size_t, std::string> statements;  // by rows per chunk, each built once
  std::vector<const char*> params;
  std::vector<size_t> scratch_at;  // per parameter: offset in scratch, or npos
  std::string scratch;             // formatted numbers and hex forms, each NUL-terminated
  for (size_t start = 0, n = 0; start < total; start += n) {
    // Byte strings for bytea travel in the hex form, twice their size.
    n = ChunkRows(batch, cols, static_cast<int64_t>(start), std::min(rows_per_stmt, total - start), kMaxChunkBytes,
                  [&](const Value& v, size_t j) -> uint64_t {
                    if (v.kind() != ValueKind::kText && v.kind() != ValueKind::kBytes) return 24;
                    return v.as_string_like().size() * (bytea[j] ? 2 : 1);
                  });
    params.assign(n * width, nullptr);
    scratch_at.assign(n * width, std::string::npos);
    scratch.clear();
    for (size_t i = 0; i < n; ++i) {
      auto row = batch.Row(static_cast<int64_t>(start + i));
      for (size_t j = 0; j < width; ++j) {
        const Value& v = row[cols[j]];
        const size_t p = i * width + j;
        if (v.is_nullish()) continue;
        const bool direct = (v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes) && !bytea[j];
        if (direct) {
          // Text travels as a C string: a NUL inside would silently cut it short.
          const std::string& s = v.as_string_like();
          if (std::memchr(s.data(), 0, s.size()))
            return Fail("insert chunk into {}: the value of column {} contains a NUL byte", table, names[j]);
          params[p] = s.c_str();
          continue;
        }
        scratch_at[p] = scratch.size();
        appendText(scratch, v, bytea[j]);
        scratch += '\0';
      }
    }
    for (size_t p = 0; p < params.size(); ++p)
      if (scratch_at[p] != std::string::npos) params[p] = scratch.data() + scratch_at[p];
    auto [stmt, fresh] = statements.try_emplace(n);
    if (fresh) stmt->second = InsertSql(dialect(), table, names, keys, n);
    auto r = conn.QueryRaw(stmt->second, params);
    if (!r) return Wrap(std::move(r.error()), "insert chunk into {}", table);
  }
  return {};
}

Result<> Target::OpenCopy::Finish() {
  if (binary) {
    std::string trailer;
    appendBinaryTrailer(trailer);
    if (auto r = in.Put(trailer); !r) return r;
  }
  return in.Finish();
}

Result<> Target::writeBatchCopy(const Context& ctx, pg::Conn& conn, const std::string& table, const Batch& batch,
                                const TableSchema& schema, std::optional<pg::Transaction>& tx,
                                std::optional<OpenCopy>& open) {
  if (batch.wire) {
    auto takes = takesWire(ctx, table, *batch.wire, batch.columns);
    if (!takes) return Wrap(std::move(takes.error()), "column types of {}", table);
    if (*takes) return writeWireCopy(conn, table, batch, tx, open);
    auto decoded = decodeWire(table, batch);
    if (!decoded) return Unexpected(std::move(decoded.error()));
    return writeBatchCopy(ctx, conn, table, *decoded, schema, tx, open);
  }
  const auto known = columnTypes(ctx, table);
  const std::vector<size_t> cols = writtenColumns(batch, known ? &*known : nullptr);
  if (cols.empty()) return Fail(ErrorKind::kInvalid, "write batch into {}: the first record has no columns", table);
  // Byte strings go in the hex form only to bytea columns; elsewhere (numeric,
  // json, uuid read as byte strings) they are the value's text.
  const std::vector<bool> bytea = byteaColumns(batch, cols, schema);
  std::vector<std::string> names;
  for (size_t c : cols) names.push_back(batch.columns[c]);

  // Binary when every written column and value allows it (see copy_binary.h).
  std::vector<BinaryCodec> codecs;
  if (known) {
    for (const auto& n : names) {
      auto it = known->find(n);
      codecs.push_back(it == known->end() ? BinaryCodec::kNone : binaryCodecFor(it->second.type));
    }
  } else {
    codecs.assign(names.size(), BinaryCodec::kNone);
  }
  const bool binary = binaryBatch(batch, cols, codecs);

  std::string block;
  block.reserve(kCopyBlockBytes + kCopyBlockBytes / 4);
  if (auto r = continueCopy(conn, table, names, binary, tx, open, block); !r) return r;
  for (int64_t i = 0; i < batch.rows; ++i) {
    auto row = batch.Row(i);
    if (binary) {
      appendBinaryRowStart(block, cols.size());
      for (size_t j = 0; j < cols.size(); ++j) appendBinaryField(block, codecs[j], row[cols[j]]);
    } else {
      for (size_t j = 0; j < cols.size(); ++j) {
        if (j) block += '\t';
        appendCopyField(block, row[cols[j]], bytea[j]);
      }
      block += '\n';
    }
    if (block.size() >= kCopyBlockBytes || i + 1 == batch.rows) {
      if (auto r = open->in.Put(block); !r) return Wrap(std::move(r.error()), "copy row into {}", table);
      block.clear();
    }
  }
  return {};
}

Result<> Target::continueCopy(pg::Conn& conn, const std::string& table, const std::vector<std::string>& names,
                              bool binary, std::optional<pg::Transaction>& tx, std::optional<OpenCopy>& open,
                              std::string& block) {
  std::string copy = "COPY " + QuoteTable(table) + " (" + QuoteList(dialect(), names) + ") FROM STDIN" +
                     (binary ? " (FORMAT binary)" : "");
  if (open && open->sql != copy) {
    auto ended = open->Finish();
    open.reset();
    if (!ended) return Wrap(std::move(ended.error()), "copy flush {}", table);
  }
  if (open) return {};
  // The transaction, when the caller has none open yet, is begun in the
  // statement's round trip.
  auto copy_in = pg::CopyIn::Start(conn, copy, !tx);
  if (!copy_in) return Wrap(std::move(copy_in.error()), "prepare copy into {}", table);
  if (!tx) tx.emplace(pg::Transaction::Adopt(conn));
  open.emplace(OpenCopy{std::move(*copy_in), std::move(copy), binary});
  if (binary) appendBinaryHeader(block);
  return {};
}

Result<> Target::writeWireCopy(pg::Conn& conn, const std::string& table, const Batch& batch,
                               std::optional<pg::Transaction>& tx, std::optional<OpenCopy>& open) {
  std::string header;
  if (auto r = continueCopy(conn, table, batch.columns, true, tx, open, header); !r) return r;
  if (!header.empty()) {
    if (auto r = open->in.Put(header); !r) return Wrap(std::move(r.error()), "copy row into {}", table);
  }
  // In blocks, as other batches go: the connection's buffer holds what one
  // call hands it, and keeps that size.
  for (const std::string_view data : batch.wire->blocks)
    for (size_t at = 0; at < data.size(); at += kCopyBlockBytes)
      if (auto r = open->in.Put(data.substr(at, kCopyBlockBytes)); !r)
        return Wrap(std::move(r.error()), "copy row into {}", table);
  return {};
}

Result<Batch> Target::decodeWire(const std::string& table, const Batch& batch) {
  Batch out;
  out.columns = batch.columns;
  out.rows = batch.rows;
  out.last_int_key = batch.last_int_key;
  out.last_key = batch.last_key;
  out.values.reserve(static_cast<size_t>(batch.rows) * batch.width());
  if (batch.wire->encoding != kPostgresBinary || batch.wire->types.size() != batch.width() ||
      !decodeBinaryRows(batch.wire->blocks, batch.wire->types, batch.rows, out.values))
    return Fail(ErrorKind::kInternal, "write batch into {}: its rows came in a form this target cannot read", table);
  return out;
}

Result<bool> Target::CopySchemaBeforeData(const Context& ctx, const ConnectionConfig& source,
                                          const std::string& snapshot) {
  if (EngineOf(source.type) != SqlEngine::kPostgres) return false;
  auto used = PgDumpPreData(ctx, /*recreate=*/false, source, config_, snapshot);
  if (!used) return Wrap(std::move(used.error()), "pg_dump pre-data");
  return *used;
}

Result<bool> Target::CopySchemaAfterData(const Context& ctx, const ConnectionConfig& source,
                                         const std::string& snapshot,
                                         const std::function<void(const std::string& item)>& announce) {
  if (EngineOf(source.type) != SqlEngine::kPostgres) return false;
  auto used = PgDumpPostData(ctx, source, config_, announce, snapshot);
  if (!used) return Wrap(std::move(used.error()), "pg_dump post-data");
  return *used;
}

}  // namespace tavrin::adapters::postgres
