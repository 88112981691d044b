#include "adapters/sqlite/sqlite.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::adapters::sqlite {
namespace {

bool sameName(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Reads a text column that may be NULL as empty text.
std::string textOf(const Statement& stmt, int col) { return std::string(stmt.ColumnText(col)); }

// The primary-key columns of a table, in key order (the pk column of table_info
// is the 1-based position within the key).
Result<std::vector<std::string>> primaryKeyOf(Conn& conn, const std::string& table) {
  auto stmt = conn.Prepare(fmt::format("PRAGMA table_info({})", QuoteDouble(table)));
  if (!stmt) return Wrap(std::move(stmt.error()), "pragma table_info({})", table);
  std::vector<std::pair<int64_t, std::string>> keyed;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    // Columns outside the key have pk 0. For a table (a, b) with PRIMARY KEY (b, a) the rows
    // arrive as (2, a), (1, b), and sorting the pairs gives b, a.
    if (int64_t pk = stmt->ColumnInt64(5); pk > 0) keyed.emplace_back(pk, textOf(*stmt, 1));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [pos, name] : keyed) out.push_back(std::move(name));
  return out;
}

// Runs a query whose only row holds one integer.
Result<int64_t> queryInt(Conn& conn, std::string_view sql) {
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  if (!*row) return Fail("{}: no rows", sql);
  return stmt->ColumnInt64(0);
}

}  // namespace

const Dialect& sqliteDialect() {
  static const Dialect d{
      .quote = [](std::string_view s) { return QuoteDouble(s); },
      .placeholder = [](int) { return std::string("?"); },
      .column_definition =
          [](const ColumnDef& c, bool inline_key) {
            std::string def = c.type;
            // AUTOINCREMENT needs the key declared inline, on the type INTEGER.
            if (inline_key) {
              def += " PRIMARY KEY";
              if (c.auto_increment && ToLower(TrimSpace(c.type)) == "integer") def += " AUTOINCREMENT";
            }
            if (!c.nullable && !c.primary_key) def += " NOT NULL";
            if (c.default_value) def += " DEFAULT " + SqliteDefault(*c.default_value);
            if (!c.collation.empty()) def += " COLLATE " + QuoteDouble(c.collation);
            return def;
          },
      // SQLite accepts only one inline PRIMARY KEY; a composite key is a table
      // constraint. Constraints cannot be added to a table later.
      .inline_single_key = true,
      .inline_constraints = true,
      .insert_verb = "INSERT OR REPLACE INTO",
  };
  return d;
}

// The empty result also steers openDB: it marks a name that must be neither looked up on disk nor
// rewritten as a URI.
std::string filePath(const ConnectionConfig& config) {
  const std::string& path = !config.dsn.empty() ? config.dsn : config.database;
  if (path == ":memory:" || path.starts_with("file:")) return {};
  return path;
}

// With mode "rw", the path /data/a?b#1%.db becomes file:/data/a%3Fb%231%25.db?mode=rw. An
// unescaped "?" would start the query part, "#" would start a fragment, and "%" could begin an
// escape that SQLite decodes to another character.
std::string fileUri(std::string_view path, std::string_view mode) {
  // "file://x/y" would name x as the host; an empty host keeps "//x/y" a path.
  std::string uri = path.starts_with("//") ? "file://" : "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else uri += c;
  }
  return uri + "?mode=" + std::string(mode);
}

Result<std::unique_ptr<Pool>> openDB(const ConnectionConfig& config, OpenMode mode) {
  const std::string& path = !config.dsn.empty() ? config.dsn : config.database;
  if (path.empty()) return Fail(ErrorKind::kInvalid, "sqlite: no database path provided (set DSN or Database)");
  // In-memory databases and URIs the caller wrote out itself are taken as given.
  if (filePath(config).empty()) return std::make_unique<Pool>(path);
  if (mode == OpenMode::kCreate) {
    // SQLite says only "unable to open database file" when the folder is missing.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
      return Fail(ErrorKind::kNotFound, "sqlite: the folder {} of database file {} does not exist",
                  Quote(folder.string()), Quote(path));
    return std::make_unique<Pool>(path);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrorKind::kNotFound, "sqlite: database file {} does not exist", Quote(path));
    return Fail(ErrorKind::kUnavailable, "sqlite: database file {}: {}", Quote(path), std::strerror(errno));
  }
  // "mode=rw" in a file: URI never creates the file, also should it vanish
  // between this check and a later connection.
  return std::make_unique<Pool>(fileUri(path, "rw"));
}

// ---- Database

Result<> Database::Connect(const Context& ctx, const ConnectionConfig& config, OpenMode mode) {
  // If openDB fails, the previous pool and configuration stay untouched. If only the final Ping
  // fails, the new ones stay in place, so CheckPermissions can still probe the file and report
  // what went wrong; the caller still has to Close.
  auto pool = openDB(config, mode);
  if (!pool) return Unexpected(std::move(pool.error()));
  pool_.Open(std::move(*pool));
  config_ = config;
  return Ping(ctx);
}

Result<> Database::Close() {
  // The pool itself lives until the adapter is destroyed, so leases still out
  // (a call racing with Close) return their connection to a valid pool.
  pool_.Close();
  return {};
}

Result<> Database::Ping(const Context& ctx) {
  // During Connect this is the first lease, so in kCreate mode a missing file comes into being
  // here.
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  // Reading the schema makes a file that is not a database fail here.
  auto stmt = (*lease)->Prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return Unexpected(std::move(stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(std::move(row.error()));
  return {};
}

Result<Lease> Database::Acquire(const Context& ctx) const { return pool_.Acquire(ctx); }

Result<std::vector<TableSchema>> Database::ListTables(const Context& ctx) const {
  // One lease serves the name list and every schema read after it, so the call does not wait for a
  // second connection while holding the first.
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  auto names = listTables(**lease);
  if (!names) return Unexpected(std::move(names.error()));
  return ReadSchemas(*names, [&](const std::string& name) { return getSchema(**lease, name); });
}

Result<TableSchema> Database::GetSchema(const Context& ctx, const std::string& table) const {
  auto lease = Acquire(ctx);
  if (!lease) return Unexpected(std::move(lease.error()));
  return getSchema(**lease, table);
}

PermissionCheck Database::CheckPermissions(const Context& ctx) const {
  auto lease = Acquire(ctx);
  if (!lease) return UnreachableProbe(lease.error());
  Conn& conn = **lease;
  // The steps refer to `conn` by reference, so they may run only while `lease` is held, which
  // covers the ProbePermissions call below. IF NOT EXISTS and IF EXISTS let the probe succeed when
  // an interrupted earlier run left its table behind.
  ProbeSteps steps{
      .read =
          [&]() -> Result<> {
            auto stmt = conn.Prepare("SELECT name FROM sqlite_master LIMIT 1");
            if (!stmt) return Unexpected(std::move(stmt.error()));
            return stmt->Run();
          },
      .create = [&] { return conn.Exec("CREATE TABLE IF NOT EXISTS _tavrin_probe (id INTEGER PRIMARY KEY)"); },
      .write = [&] { return conn.Exec("INSERT INTO _tavrin_probe DEFAULT VALUES"); },
      .drop = [&] { return conn.Exec("DROP TABLE IF EXISTS _tavrin_probe"); },
  };
  return ProbePermissions(steps);
}

// Best effort: there is no error to return. Type, database name and ssl are set before the lease,
// so they are filled in even when the database cannot be reached.
DatabaseInfo Database::GetInfo(const Context& ctx) const {
  DatabaseInfo info;
  info.type = "SQLite";
  info.database = !config_.dsn.empty() ? config_.dsn : config_.database;
  info.ssl = "n/a";
  auto lease = Acquire(ctx);
  if (!lease) return info;
  Conn& conn = **lease;
  if (auto stmt = conn.Prepare("SELECT sqlite_version()"); stmt) {
    if (auto row = stmt->Step(); row && *row) info.version = textOf(*stmt, 0);
  }
  if (auto names = listTables(conn); names) info.tables = static_cast<int64_t>(names->size());
  auto pages = queryInt(conn, "PRAGMA page_count");
  if (pages) {
    auto page_size = queryInt(conn, "PRAGMA page_size");
    if (page_size) {
      info.size_bytes = *pages * *page_size;
      info.size_human = HumanSize(info.size_bytes);
    }
  }
  return info;
}

// ---- Catalog

CreateTableFacts scanCreateTable(const std::string& table, std::string_view sql) {
  CreateTableFacts facts;
  auto tokens = TokenizeSql(sql);
  if (!tokens) return facts;
  const auto& t = *tokens;
  auto isSym = [&](size_t i, std::string_view s) {
    return i < t.size() && t[i].kind == SqlToken::Kind::kSymbol && t[i].text == s;
  };
  auto isWord = [&](size_t i, std::string_view w) {
    return i < t.size() && t[i].kind == SqlToken::Kind::kWord && sameName(t[i].text, w);
  };
  auto isName = [&](size_t i) {
    return i < t.size() && (t[i].kind == SqlToken::Kind::kWord || t[i].kind == SqlToken::Kind::kQuotedIdent ||
                            t[i].kind == SqlToken::Kind::kString);
  };
  size_t i = 0;
  while (i < t.size() && !isSym(i, "(")) ++i;
  int unnamed = 0;
  // Each definition between the top-level commas: a column or a table constraint.
  for (size_t start = ++i; i < t.size(); start = ++i) {
    int depth = 0;
    size_t end = start;
    for (; end < t.size(); ++end) {
      if (isSym(end, "(")) ++depth;
      if (isSym(end, ")") && depth-- == 0) break;
      if (depth == 0 && isSym(end, ",")) break;
    }
    const bool constraint_def = isWord(start, "constraint") || isWord(start, "primary") || isWord(start, "unique") ||
                                isWord(start, "check") || isWord(start, "foreign");
    for (size_t k = start, depth = 0; k < end; ++k) {
      if (isSym(k, "(")) ++depth;
      if (isSym(k, ")") && depth > 0) --depth;
      if (!constraint_def && depth == 0 && isWord(k, "collate") && isName(k + 1) && isName(start))
        facts.collations.emplace_back(t[start].text, t[k + 1].text);
      if (isWord(k, "autoincrement")) {
        if (!constraint_def && isName(start)) {
          facts.autoincrement_column = t[start].text;
        } else {
          // PRIMARY KEY (id AUTOINCREMENT)
          size_t n = k;
          while (n > start && !isSym(n - 1, "(")) --n;
          if (isName(n)) facts.autoincrement_column = t[n].text;
        }
      }
      if (!isWord(k, "check") || !isSym(k + 1, "(")) continue;
      size_t close = k + 1;
      for (int d = 0; close < end; ++close) {
        if (isSym(close, "(")) ++d;
        if (isSym(close, ")") && --d == 0) break;
      }
      if (close >= end) continue;
      std::string name;
      if (k >= 2 && isWord(k - 2, "constraint") && isName(k - 1)) name = t[k - 1].text;
      if (name.empty()) name = fmt::format("{}_check{}", table, ++unnamed);
      const size_t from = t[k + 1].end, to = t[close].offset;
      facts.checks.push_back(CheckConstraint{name, std::string(TrimSpace(sql.substr(from, to - from)))});
      k = close;
    }
    i = end;
    if (isSym(i, ")")) break;
  }
  return facts;
}

Result<std::vector<std::string>> listTables(Conn& conn) {
  // In LIKE, "_" matches any one character and ASCII case is ignored, so the pattern hides
  // "sqlitedata" and "SQLiteX" as well as "sqlite_sequence", but not "my_sqlite".
  auto stmt =
      conn.Prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!stmt) return Wrap(std::move(stmt.error()), "sqlite list tables");
  std::vector<std::string> names;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Unexpected(std::move(row.error()));
    if (!*row) break;
    names.push_back(textOf(*stmt, 0));
  }
  return names;
}

Result<TableSchema> getSchema(Conn& conn, const std::string& table) {
  TableSchema schema;
  schema.name = table;
  {
    // Generated columns too, which table_info leaves out though every read of
    // the rows returns them: they are copied as the columns of values they
    // hold. Hidden columns (of virtual tables, 1) are not read by the rows.
    auto stmt = conn.Prepare(fmt::format("PRAGMA table_xinfo({})", QuoteDouble(table)));
    if (!stmt) return Wrap(std::move(stmt.error()), "pragma table_xinfo({})", table);
    while (true) {
      auto row = stmt->Step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) break;
      if (stmt->ColumnInt64(6) == 1) continue;
      ColumnDef col;
      col.name = textOf(*stmt, 1);
      col.type = textOf(*stmt, 2);
      col.nullable = stmt->ColumnInt64(3) == 0;
      if (!stmt->ColumnIsNull(4)) col.default_value = textOf(*stmt, 4);
      col.primary_key = stmt->ColumnInt64(5) > 0;
      schema.columns.push_back(std::move(col));
    }
  }
  {
    auto stmt = conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!stmt) return Wrap(std::move(stmt.error()), "read create table {}", table);
    if (auto r = stmt->BindText(1, table); !r) return Wrap(std::move(r.error()), "read create table {}", table);
    auto row = stmt->Step();
    if (!row) return Wrap(std::move(row.error()), "read create table {}", table);
    if (*row) {
      CreateTableFacts facts = scanCreateTable(table, stmt->ColumnText(0));
      schema.checks = std::move(facts.checks);
      for (auto& c : schema.columns) {
        if (!facts.autoincrement_column.empty() && sameName(c.name, facts.autoincrement_column))
          c.auto_increment = true;
        for (const auto& [column, collation] : facts.collations)
          if (sameName(c.name, column)) c.collation = collation;
      }
    }
  }
  auto indexes = getIndexes(conn, table);
  if (!indexes) return Unexpected(std::move(indexes.error()));
  schema.indexes = std::move(*indexes);
  auto fks = getForeignKeys(conn, table);
  if (!fks) return Unexpected(std::move(fks.error()));
  schema.foreign_keys = std::move(*fks);
  return schema;
}

Result<std::vector<IndexDef>> getIndexes(Conn& conn, const std::string& table) {
  struct IdxMeta {
    std::string name;
    bool unique = false;
    bool partial = false;
  };
  std::vector<IdxMeta> metas;
  {
    auto stmt = conn.Prepare(fmt::format("PRAGMA index_list({})", QuoteDouble(table)));
    if (!stmt) return Wrap(std::move(stmt.error()), "pragma index_list({})", table);
    while (true) {
      auto row = stmt->Step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) break;
      if (stmt->ColumnText(3) == "pk") continue;  // backs the declared primary key
      metas.push_back({textOf(*stmt, 1), stmt->ColumnInt64(2) == 1, stmt->ColumnInt64(4) == 1});
    }
  }
  std::vector<IndexDef> out;
  for (auto& meta : metas) {
    IndexDef idx;
    bool on_expression = false;
    {
      auto stmt = conn.Prepare(fmt::format("PRAGMA index_info({})", QuoteDouble(meta.name)));
      if (!stmt) return Wrap(std::move(stmt.error()), "pragma index_info({})", meta.name);
      while (true) {
        auto row = stmt->Step();
        if (!row) return Unexpected(std::move(row.error()));
        if (!*row) break;
        if (stmt->ColumnIsNull(2)) on_expression = true;
        idx.columns.push_back(textOf(*stmt, 2));
      }
    }
    // An index on an expression, or over part of the rows, cannot be
    // described by column names: recreating it on its columns alone would
    // change what it enforces. Its own statement describes it.
    if (on_expression || meta.partial) {
      auto sql = conn.Prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
      if (!sql) return Wrap(std::move(sql.error()), "read index {}", meta.name);
      if (auto r = sql->BindText(1, meta.name); !r) return Wrap(std::move(r.error()), "read index {}", meta.name);
      auto row = sql->Step();
      if (!row) return Wrap(std::move(row.error()), "read index {}", meta.name);
      idx.name = meta.name;
      idx.unique = meta.unique;
      idx.kind = "statement";
      if (*row) idx.definition = textOf(*sql, 0);
      std::erase(idx.columns, std::string());
      out.push_back(std::move(idx));
      continue;
    }
    if (meta.name.starts_with("sqlite_autoindex_")) {
      idx.name = "uq_" + table;
      for (const auto& c : idx.columns) idx.name += "_" + c;
    } else {
      idx.name = std::move(meta.name);
    }
    idx.unique = meta.unique;
    out.push_back(std::move(idx));
  }
  return out;
}

Result<std::vector<SchemaObjectDef>> listTriggers(Conn& conn) {
  auto stmt = conn.Prepare("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid");
  if (!stmt) return Wrap(std::move(stmt.error()), "list triggers");
  std::vector<SchemaObjectDef> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Wrap(std::move(row.error()), "list triggers");
    if (!*row) break;
    out.push_back(SchemaObjectDef{.kind = "trigger", .name = textOf(*stmt, 0), .table = textOf(*stmt, 1),
                                  .definition = textOf(*stmt, 2)});
  }
  return out;
}

Result<std::vector<ForeignKey>> getForeignKeys(Conn& conn, const std::string& table) {
  std::string bare_table = table;
  std::erase(bare_table, '"');
  std::vector<ForeignKeyRow> rows;
  std::vector<std::string> without_parent_columns;  // names of keys that refer to the parent's primary key
  {
    auto stmt = conn.Prepare(fmt::format("PRAGMA foreign_key_list({})", QuoteDouble(table)));
    if (!stmt) return Wrap(std::move(stmt.error()), "pragma foreign_key_list({})", table);
    // Columns: id, seq, table, from, to, on_update, on_delete, match (ignored).
    while (true) {
      auto row = stmt->Step();
      if (!row) return Unexpected(std::move(row.error()));
      if (!*row) break;
      ForeignKeyRow r;
      r.name = fmt::format("fk_{}_{}", bare_table, stmt->ColumnInt64(0));
      r.ref_table = textOf(*stmt, 2);
      r.column = textOf(*stmt, 3);
      // A composite key adds its name once per column, which is harmless as the list is only
      // searched for membership.
      if (stmt->ColumnIsNull(4)) without_parent_columns.push_back(r.name);
      r.ref_column = textOf(*stmt, 4);
      r.on_update = textOf(*stmt, 5);
      r.on_delete = textOf(*stmt, 6);
      rows.push_back(std::move(r));
    }
  }
  auto keys = GroupForeignKeys(rows);
  // "REFERENCES parent" without columns means the parent's primary key.
  for (auto& fk : keys) {
    if (std::find(without_parent_columns.begin(), without_parent_columns.end(), fk.name) ==
        without_parent_columns.end())
      continue;
    auto pk = primaryKeyOf(conn, fk.ref_table);
    if (!pk) return Unexpected(std::move(pk.error()));
    // The parent's key is taken only when it pairs up with the child columns one to one. SQLite
    // accepts a reference to a table that does not exist, whose key reads as empty; ref_columns
    // then stays as grouped.
    if (pk->size() == fk.columns.size()) fk.ref_columns = std::move(*pk);
  }
  return keys;
}

// ---- Values

ColumnClass classifyDeclType(std::string_view decl_type) {
  // The whole declared type must match: "BOOLEAN" is a boolean column, "BOOLEAN(1)" and a column
  // without a type are plain.
  const std::string t = ToLower(decl_type);
  if (t == "boolean" || t == "bool") return ColumnClass::kBool;
  return ColumnClass::kPlain;
}

Value decodeColumn(const Statement& stmt, int col, ColumnClass cls) {
  // Values go as they are stored: a date column's text or number is the value
  // (each target writes it by its own column's type), so nothing is made up.
  if (cls == ColumnClass::kBool && stmt.ColumnType(col) == SQLITE_INTEGER) {
    const int64_t v = stmt.ColumnInt64(col);
    // SQLite does not enforce BOOLEAN, so a 7 falls through and stays the integer 7, and a text
    // 'true' stays text.
    if (v == 0 || v == 1) return Value::Bool(v == 1);
  }
  return rawColumn(stmt, col);
}

// Storage class belongs to each value in SQLite, not to the column, so it is asked for in every
// row.
Value rawColumn(const Statement& stmt, int col) {
  switch (stmt.ColumnType(col)) {
    case SQLITE_INTEGER: return Value::Int(stmt.ColumnInt64(col));
    case SQLITE_FLOAT: return Value::Float64(stmt.ColumnDouble(col));
    case SQLITE_TEXT: return Value::Text(std::string(stmt.ColumnText(col)));
    case SQLITE_BLOB: return Value::MakeBytes(std::string(stmt.ColumnBlob(col)));
    default: return Value::MakeNull();
  }
}

Result<> bindValue(Statement& stmt, int param, const Value& v, std::string& scratch) {
  switch (v.kind()) {
    case ValueKind::kAbsent:
    case ValueKind::kNull: return stmt.BindNull(param);
    case ValueKind::kInt: return stmt.BindInt64(param, v.as_int());
    case ValueKind::kUint:
      // The largest value accepted is 9223372036854775807. One more would turn negative in the
      // cast below.
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Fail(ErrorKind::kInvalid, "unsigned integers of 2^63 or more do not fit a SQLite integer");
      return stmt.BindInt64(param, static_cast<int64_t>(v.as_uint()));
    // Widening a float to double is exact, so the stored number equals the float itself and not
    // its short decimal form.
    case ValueKind::kFloat32: return stmt.BindDouble(param, static_cast<double>(v.as_float32()));
    case ValueKind::kFloat64: return stmt.BindDouble(param, v.as_float64());
    case ValueKind::kBool: return stmt.BindInt64(param, v.as_bool() ? 1 : 0);
    case ValueKind::kBytes: return stmt.BindBlobNoCopy(param, v.as_bytes());
    case ValueKind::kText: return stmt.BindTextNoCopy(param, v.as_text());
    case ValueKind::kTimestamp:
      // The text is bound without a copy, so it cannot be a local: that would be gone before the
      // statement runs. Each timestamp of a statement needs its own scratch, since reusing one
      // would change the text already bound.
      scratch = FormatSQL(v.as_time());
      return stmt.BindTextNoCopy(param, scratch);
  }
  return Fail(ErrorKind::kInternal, "unsupported value kind");
}

}  // namespace tavrin::adapters::sqlite
