#include "adapters/mysql/mysql.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/strings.h"

namespace tavrin::adapters::mysql {
namespace {

constexpr int64_t kDefaultPort = 3306;
// The number MySQL gives the binary character set. BLOB and TEXT columns arrive under the same
// type codes, and decodeValue tells them apart by this.
constexpr unsigned kBinaryCharset = 63;

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte is taken as unsigned, because a negative char would index outside the table. 0xE9
  // gives 14 and 9, written "E9".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// A key value as a literal of the text protocol. Strings are written in hex, so
// no byte of a value can end the literal whatever the session's SQL mode; the
// introducer makes text compare by the column's collation.
std::string literal(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return std::to_string(v.as_int());
    case ValueKind::kUint: return std::to_string(v.as_uint());
    // fmt writes the shortest digits that read back as the same float, so the key keeps its exact
    // value.
    case ValueKind::kFloat32: return fmt::format("{}", v.as_float32());
    case ValueKind::kFloat64: return fmt::format("{}", v.as_float64());
    case ValueKind::kBool: return v.as_bool() ? "1" : "0";
    case ValueKind::kBytes: return "X'" + hex(v.as_bytes()) + "'";
    case ValueKind::kText: return "_utf8mb4 X'" + hex(v.as_text()) + "'";
    // Written at the timestamp's own offset, so a value that was read in the session's zone goes
    // back with the same wall clock.
    case ValueKind::kTimestamp: return "'" + formatDateTime(v.as_time(), v.as_time().offset()) + "'";
    default: return "NULL";
  }
}

// Returns -1 when the text is too short or holds anything but digits, which callers catch with a
// test for a negative value. digits("12:30", 3, 2) gives 30.
int digits(std::string_view s, size_t pos, size_t count) {
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]" read in the given zone; nullopt for a zero
// year, month or day (or anything else), which stays text.
std::optional<Timestamp> parseDateTime(std::string_view s, int32_t zone_offset) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  CivilTime c;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // Testing for zero or less catches both a zero part and the -1 of a failed read.
  if (year <= 0 || month <= 0 || month > 12 || day <= 0 || day > 31) return std::nullopt;
  c.year = year;
  c.month = month;
  c.day = day;
  if (s.size() > 10) {
    // A text of 10 characters is a plain date and skips this block. Anything between 11 and 18
    // characters is an incomplete time and is refused.
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
    c.hour = digits(s, 11, 2);
    c.minute = digits(s, 14, 2);
    c.second = digits(s, 17, 2);
    if (c.hour < 0 || c.minute < 0 || c.second < 0) return std::nullopt;
    if (s.size() > 19) {
      // 29 is the 19 characters up to the seconds, the point and nine digits. Nine digits are also
      // the most that nanos can take without overflow.
      if (s[19] != '.' || s.size() > 29) return std::nullopt;
      int32_t nanos = 0;
      size_t k = 20;
      for (; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
        nanos = nanos * 10 + (s[k] - '0');
      }
      // Scales a short fraction up to nanoseconds. For ".25" the loop above stops at position 22
      // with 25, and seven more steps give 250000000.
      for (; k < 29; ++k) nanos *= 10;
      c.nanos = nanos;
    }
  }
  c.offset = zone_offset;
  return Timestamp::FromCivil(c);
}

// A prepared catalog statement whose parameters are all the table name.
Result<my::Table> catalog(const Context& ctx, const Server& db, const std::string& sql, const std::string& table,
                          size_t uses = 1) {
  // The bound value is repeated once for each question mark: getForeignKeys names its table twice
  // and passes 2. getInfo binds the database name instead of a table.
  auto conn = db.Acquire(ctx);
  if (!conn) return Unexpected(std::move(conn.error()));
  const std::vector<my::Param> params(uses, my::Param::Text(table));
  return (*conn)->Select(sql, params);
}

// The first value of a text query's first row.
std::optional<std::string> scalar(const Context& ctx, const Server& db, std::string_view sql) {
  auto conn = db.Acquire(ctx);
  // No connection, a failed query, no row and a NULL value all give nullopt, so a caller cannot
  // tell them apart. getInfo then leaves the field unset.
  if (!conn) return std::nullopt;
  auto rows = (*conn)->Query(sql);
  if (!rows || !rows->Next() || rows->ColumnCount() < 1) return std::nullopt;
  return rows->GetOptional(0);
}

// Compares prefixes, so "int(11) unsigned" and "decimal(10,2)" match with their sizes and
// attributes. The type must be in lower case.
bool numericType(std::string_view type) {
  for (std::string_view p : {"tinyint", "smallint", "mediumint", "int", "bigint", "decimal", "float", "double",
                             "bit", "year", "numeric", "real"})
    if (type.starts_with(p)) return true;
  return false;
}

// The column default as the expression to write after DEFAULT, or nullopt.
// MariaDB reports an expression already ('text' quoted, NULL as the word NULL);
// MySQL 8 reports string literals without quotes and marks expressions in EXTRA.
std::optional<std::string> normalizeDefault(const std::optional<std::string>& raw, std::string_view type,
                                            std::string_view extra, bool mariadb) {
  if (!raw) return std::nullopt;
  if (mariadb) {
    if (*raw == "NULL") return std::nullopt;
    return raw;
  }
  // CURRENT_TIMESTAMP and its synonyms may stand bare after DEFAULT, while MySQL wants other
  // expressions in parentheses: uuid() becomes (uuid()).
  if (extra.find("DEFAULT_GENERATED") != std::string_view::npos) {
    const std::string lower = ToLower(*raw);
    if (lower.starts_with("current_timestamp") || lower.starts_with("now(") || lower.starts_with("localtime"))
      return raw;
    return "(" + *raw + ")";
  }
  // A number such as 0 stays unquoted. An empty default falls through and becomes a pair of
  // quotes.
  if (numericType(type) && !raw->empty()) return raw;
  std::string out = "'";
  // Quotes and backslashes are doubled, so the default it's is written as 'it''s'. Without this
  // the first quote inside would end the literal.
  for (char c : *raw) {
    if (c == '\'') out += '\'';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A character set or collation name as the server spells them; anything else
// is not written into a statement.
bool plainName(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                              std::string_view::npos;
}

// The ON UPDATE clause the catalog's EXTRA column reports ("on update
// current_timestamp()", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)"),
// as the expression to write after ON UPDATE.
std::optional<std::string> onUpdateOf(std::string_view extra) {
  const std::string lower = ToLower(extra);
  const size_t at = lower.find("on update ");
  if (at == std::string::npos) return std::nullopt;
  std::string expr(TrimSpace(extra.substr(at + 10)));
  if (const size_t sp = expr.find(' '); sp != std::string::npos) expr.resize(sp);
  const std::string e = ToLower(expr);
  if (!(e.starts_with("current_timestamp") || e.starts_with("now") || e.starts_with("localtimestamp")) ||
      e.find_first_not_of("abcdefghijklmnopqrstuvwxyz_()0123456789") != std::string::npos)
    return std::nullopt;
  return expr;
}

// MariaDB's JSON is LONGTEXT with a check named after the column,
// json_valid(`c`), and its catalog reports it so. Such a column is declared
// JSON again (which brings the check back in MariaDB) so that other engines
// create it as JSON rather than text.
void markJsonColumns(TableSchema& schema) {
  std::erase_if(schema.checks, [&](const CheckConstraint& ck) {
    auto c = std::find_if(schema.columns.begin(), schema.columns.end(),
                          [&](const ColumnDef& col) { return col.name == ck.name; });
    if (c == schema.columns.end() || ToLower(c->type) != "longtext" ||
        ToLower(ck.expression) != "json_valid(" + ToLower(QuoteBacktick(c->name)) + ")")
      return false;
    c->type = "json";
    c->charset.clear();
    c->collation.clear();
    return true;
  });
}

}  // namespace

const Dialect& dialect() {
  static const Dialect d{
      .quote = QuoteBacktick,
      .placeholder = [](int) { return std::string("?"); },
      .literal = literal,
      .expand_row_comparison = true,
      .column_definition =
          [](const ColumnDef& c, bool) {
            std::string def = c.type;
            if (plainName(c.charset)) def += " CHARACTER SET " + c.charset;
            if (plainName(c.collation)) def += " COLLATE " + c.collation;
            if (!c.nullable) def += " NOT NULL";
            // The server moves the counter past every key written, so a row
            // inserted without its key after the copy takes the next one.
            if (c.auto_increment) def += " AUTO_INCREMENT";
            else if (c.default_value) def += " DEFAULT " + *c.default_value;
            if (c.on_update) def += " ON UPDATE " + *c.on_update;
            return def;
          },
      .index_prefixes = true,
      // Every column that is not a key takes the new value; with only key
      // columns, a repeated row is left as it is.
      .upsert_clause =
          [](std::span<const std::string> columns, std::span<const std::string> key) {
            std::vector<std::string> sets;
            for (const auto& name : columns) {
              if (std::find(key.begin(), key.end(), name) != key.end()) continue;
              const std::string q = QuoteBacktick(name);
              sets.push_back(q + " = VALUES(" + q + ")");
            }
            const std::string first = columns.empty() ? std::string() : QuoteBacktick(columns[0]);
            return "ON DUPLICATE KEY UPDATE " + (sets.empty() ? first + " = " + first : Join(sets, ", "));
          },
  };
  return d;
}

std::string buildDSN(const ConnectionConfig& c) {
  if (!c.dsn.empty() && !c.dsn.starts_with("mysql://")) return c.dsn;
  const std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  std::string out = fmt::format("{}:{}@tcp({}:{})/{}?parseTime=true", PercentEncode(c.username), c.password, host,
                                c.port == 0 ? kDefaultPort : c.port, PercentEncode(c.database));
  if (c.ssl_mode == "require") out += "&tls=skip-verify";
  else if (c.ssl_mode == "prefer") out += "&tls=preferred";
  else if (c.ssl_mode == "verify-ca" || c.ssl_mode == "verify-full") out += "&tls=true";
  return out;
}

Result<> connectServer(const Context& ctx, const ConnectionConfig& config, Server& server,
                       std::vector<std::string> setup) {
  auto args = my::ParseDSN(buildDSN(config));
  if (!args) return Wrap(std::move(args.error()), "mysql open");
  // This and the time zone have to be read before args is moved into the pool further down.
  server.parse_time = args->parse_time;
  server.zone_offset = 0;
  if (args->time_zone == "SYSTEM") {
    // The local offset is worked out once, for the moment of connecting.
    server.zone_offset = LocalOffset(NowUTC().unix_seconds());
  } else {
    const std::string& z = args->time_zone;
    // Picks characters by position, so the text must have the form of a sign, two digits, a colon
    // and two digits. "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-03:00" gives -10800.
    const int32_t secs = ((z[1] - '0') * 10 + (z[2] - '0')) * 3600 + ((z[4] - '0') * 10 + (z[5] - '0')) * 60;
    server.zone_offset = z[0] == '-' ? -secs : secs;
  }
  server.Open(std::make_unique<my::Pool>(my::Conn::Options(std::move(*args), std::move(setup))));
  // Takes a connection and uses it at once, so a server that cannot be reached or refuses the
  // login fails here and not in a later call.
  auto version = [&]() -> Result<std::string> {
    auto conn = server.Acquire(ctx);
    if (!conn) return Unexpected(std::move(conn.error()));
    auto rows = (*conn)->Query("SELECT VERSION()");
    if (!rows) return Unexpected(std::move(rows.error()));
    if (!rows->Next()) return std::string();
    return std::string(rows->Get(0));
  }();
  if (!version) return Unexpected(std::move(version.error()));
  // The flag decides how defaults are read, which check query is used and whether JSON columns are
  // restored. An empty version counts as MySQL.
  server.mariadb = version->find("MariaDB") != std::string::npos;
  return {};
}

Result<std::vector<std::string>> listTables(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "mysql list tables");
  // Views are left out by the table type; listViews reads those.
  auto rows = (*conn)->Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE' "
      "ORDER BY table_name");
  if (!rows) return Wrap(std::move(rows.error()), "mysql list tables");
  std::vector<std::string> out;
  while (rows->Next()) out.emplace_back(rows->Get(0));
  return out;
}

Result<TableSchema> getSchema(const Context& ctx, const Server& db, const std::string& table) {
  auto rows = catalog(ctx, db,
                      "SELECT column_name, column_type, is_nullable, column_default, column_key, extra, "
                      "character_set_name, collation_name "
                      "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
                      "ORDER BY ordinal_position",
                      table);
  if (!rows) return Wrap(std::move(rows.error()), "mysql schema({})", table);
  TableSchema schema;
  schema.name = table;
  for (const auto& r : *rows) {
    ColumnDef c;
    c.name = r[0].value_or("");
    c.type = r[1].value_or("");
    c.nullable = r[2] == "YES";
    c.primary_key = r[4] == "PRI";
    c.default_value = normalizeDefault(r[3], c.type, r[5].value_or(""), db.mariadb);
    c.auto_increment = ToLower(r[5].value_or("")).find("auto_increment") != std::string::npos;
    c.on_update = onUpdateOf(r[5].value_or(""));
    c.charset = r[6].value_or("");
    c.collation = r[7].value_or("");
    schema.columns.push_back(std::move(c));
  }
  auto indexes = getIndexes(ctx, db, table);
  if (!indexes) return Unexpected(std::move(indexes.error()));
  schema.indexes = std::move(*indexes);
  auto fks = getForeignKeys(ctx, db, table);
  if (!fks) return Unexpected(std::move(fks.error()));
  schema.foreign_keys = std::move(*fks);
  auto checks = getChecks(ctx, db, table);
  if (!checks) return Unexpected(std::move(checks.error()));
  schema.checks = std::move(*checks);
  if (db.mariadb) markJsonColumns(schema);
  return schema;
}

Result<std::vector<IndexDef>> getIndexes(const Context& ctx, const Server& db, const std::string& table) {
  // An index with an expression part (MySQL 8 functional indexes) has a NULL
  // column name there; it cannot be rebuilt from column names, so it is
  // listed as one only its statement describes, which is not read.
  auto rows = catalog(ctx, db,
                      "SELECT INDEX_NAME, NON_UNIQUE, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ',') "
                      "AS COLUMNS, SUM(COLUMN_NAME IS NULL), "
                      "GROUP_CONCAT(COALESCE(SUB_PART, 0) ORDER BY SEQ_IN_INDEX SEPARATOR ','), MAX(INDEX_TYPE) "
                      "FROM information_schema.STATISTICS "
                      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND INDEX_NAME != 'PRIMARY' "
                      "GROUP BY INDEX_NAME, NON_UNIQUE ORDER BY INDEX_NAME",
                      table);
  if (!rows) return Wrap(std::move(rows.error()), "mysql indexes({})", table);
  std::vector<IndexDef> out;
  for (const auto& r : *rows) {
    IndexDef idx;
    idx.name = r[0].value_or("");
    idx.unique = r[1] == "0";
    if (!r[2] || (r[3] && *r[3] != "0")) {
      idx.kind = "statement";
      out.push_back(std::move(idx));
      continue;
    }
    const std::string type = ToLower(r[5].value_or(""));
    if (type == "fulltext" || type == "spatial") idx.kind = type;
    idx.columns = Split(*r[2], ",");
    for (const auto& part : Split(r[4].value_or(""), ",")) {
      int64_t n = 0;
      idx.prefixes.push_back(ParseInt64(part, n) ? n : 0);
    }
    // A spatial index reports the geometry's own length as a prefix, which
    // it cannot be declared with.
    if (!idx.kind.empty() ||
        std::all_of(idx.prefixes.begin(), idx.prefixes.end(), [](int64_t n) { return n == 0; }))
      idx.prefixes.clear();
    out.push_back(std::move(idx));
  }
  return out;
}

Result<std::vector<ForeignKey>> getForeignKeys(const Context& ctx, const Server& db, const std::string& table) {
  // Both views are given the schema and the table as constants: the server
  // then opens only that table to fill them, where a join condition alone
  // would have it read every table's keys for each table asked about.
  auto rows = catalog(
      ctx, db,
      "SELECT kcu.CONSTRAINT_NAME, kcu.COLUMN_NAME, kcu.REFERENCED_TABLE_NAME, kcu.REFERENCED_COLUMN_NAME, "
      "rc.UPDATE_RULE, rc.DELETE_RULE FROM information_schema.KEY_COLUMN_USAGE kcu "
      "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON rc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME "
      "AND rc.CONSTRAINT_SCHEMA = kcu.TABLE_SCHEMA WHERE kcu.TABLE_SCHEMA = DATABASE() AND kcu.TABLE_NAME = ? "
      "AND rc.CONSTRAINT_SCHEMA = DATABASE() AND rc.TABLE_NAME = ? "
      "AND kcu.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION",
      table, 2);
  if (!rows) return Wrap(std::move(rows.error()), "mysql foreign keys({})", table);
  // The catalog has one row for each column pair, so a key over two columns arrives as two rows.
  // The query's order keeps them together and in key order for the grouping.
  std::vector<ForeignKeyRow> fk_rows;
  for (const auto& r : *rows)
    fk_rows.push_back(ForeignKeyRow{r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""),
                                    r[4].value_or(""), r[5].value_or("")});
  return GroupForeignKeys(fk_rows);
}

Result<std::vector<CheckConstraint>> getChecks(const Context& ctx, const Server& db, const std::string& table) {
  // MariaDB names checks per table (CONSTRAINT_1 in every table) and lists the
  // table beside each; MySQL 8 names them per database and lists the table only
  // in TABLE_CONSTRAINTS. MySQL 8 also reports NOT ENFORCED checks there; they
  // carry over as enforced ones.
  const std::string sql =
      db.mariadb ? "SELECT CONSTRAINT_NAME, CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
                   "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY CONSTRAINT_NAME"
                 : "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS cc "
                   "JOIN information_schema.TABLE_CONSTRAINTS tc ON tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA "
                   "AND tc.CONSTRAINT_NAME = cc.CONSTRAINT_NAME AND tc.CONSTRAINT_TYPE = 'CHECK' "
                   "WHERE tc.TABLE_SCHEMA = DATABASE() AND tc.TABLE_NAME = ? ORDER BY cc.CONSTRAINT_NAME";
  // Both queries take the table name once and return the name and the clause in the same order, so
  // the code below does not depend on the server.
  auto rows = catalog(ctx, db, sql, table);
  if (!rows) return Wrap(std::move(rows.error()), "mysql check constraints({})", table);
  std::vector<CheckConstraint> out;
  for (const auto& r : *rows) out.push_back(CheckConstraint{r[0].value_or(""), r[1].value_or("")});
  return out;
}

Result<std::vector<ViewDef>> listViews(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "list views");
  auto rows = (*conn)->Select(
      "SELECT TABLE_NAME, VIEW_DEFINITION, TABLE_SCHEMA FROM information_schema.VIEWS "
      "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME",
      {});
  if (!rows) return Wrap(std::move(rows.error()), "list views");
  std::vector<ViewDef> out;
  for (const auto& r : *rows) {
    const std::string name = r[0].value_or("");
    std::string query = r[1].value_or("");
    // The catalog stores view text with qualified names. In the database shop, `shop`.`orders`
    // becomes `orders`, so the view can be created in a database of another name.
    const std::string qualifier = QuoteBacktick(r[2].value_or("")) + ".";
    // The search resumes at the same position after each erase, because the following text has
    // moved up to it.
    for (size_t at = query.find(qualifier); at != std::string::npos; at = query.find(qualifier, at))
      query.erase(at, qualifier.size());
    out.push_back(ViewDef{name, "CREATE VIEW " + QuoteBacktick(name) + " AS " + query});
  }
  return out;
}

namespace {

// "CREATE DEFINER=`u`@`h` PROCEDURE ..." without its DEFINER clause.
std::string withoutDefiner(std::string_view sql) {
  const std::string lower = ToLower(sql.substr(0, 32));
  if (!lower.starts_with("create definer=")) return std::string(sql);
  size_t i = std::string_view("create definer=").size();
  // user@host, each part a backtick-quoted name, a quoted string or a bare word.
  for (int part = 0; part < 2 && i < sql.size(); ++part) {
    const char q = sql[i];
    if (q == '`' || q == '\'' || q == '"') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == q && i + 1 < sql.size() && sql[i + 1] == q) {
          ++i;
        } else if (sql[i] == q) {
          ++i;
          break;
        }
      }
    } else {
      while (i < sql.size() && sql[i] != '@' && sql[i] != ' ') ++i;
    }
    if (part == 0 && i < sql.size() && sql[i] == '@') ++i;
  }
  while (i < sql.size() && sql[i] == ' ') ++i;
  return "CREATE " + std::string(sql.substr(i));
}

}  // namespace

Result<std::vector<SchemaObjectDef>> listSchemaObjects(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return Wrap(std::move(conn.error()), "list routines");
  std::vector<SchemaObjectDef> out;
  auto routines = (*conn)->Select(
      "SELECT ROUTINE_NAME, ROUTINE_TYPE, SQL_MODE FROM information_schema.ROUTINES "
      "WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE IN ('FUNCTION', 'PROCEDURE') "
      "ORDER BY ROUTINE_TYPE, ROUTINE_NAME",
      {});
  if (!routines) return Wrap(std::move(routines.error()), "list routines");
  for (const auto& r : *routines) {
    SchemaObjectDef o;
    o.name = r[0].value_or("");
    o.kind = ToLower(r[1].value_or(""));
    o.sql_mode = r[2].value_or("");
    // The text as the server keeps it, parameters and characteristics with
    // it; NULL when the account may not see it.
    auto shown = (*conn)->Query(fmt::format("SHOW CREATE {} {}", o.kind == "function" ? "FUNCTION" : "PROCEDURE",
                                            QuoteBacktick(o.name)));
    if (shown && shown->Next() && shown->ColumnCount() > 2 && !shown->IsNull(2))
      o.definition = withoutDefiner(shown->Get(2));
    out.push_back(std::move(o));
  }
  auto triggers = (*conn)->Select(
      "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT, SQL_MODE "
      "FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
      "ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
      {});
  if (!triggers) return Wrap(std::move(triggers.error()), "list triggers");
  for (const auto& r : *triggers) {
    SchemaObjectDef o;
    o.kind = "trigger";
    o.name = r[0].value_or("");
    o.table = r[1].value_or("");
    o.sql_mode = r[5].value_or("");
    // Created one after another in firing order, each fires after those before it.
    o.definition = fmt::format("CREATE TRIGGER {} {} {} ON {} FOR EACH ROW {}", QuoteBacktick(o.name),
                               r[2].value_or(""), r[3].value_or(""), QuoteBacktick(o.table), r[4].value_or(""));
    out.push_back(std::move(o));
  }
  return out;
}

Result<int64_t> countRows(const Context& ctx, const Server& db, const std::string& table) {
  return CountRows(dialect(), db.Rows(ctx), table);
}

// Each table costs four catalog queries, one for the columns and one each for indexes, foreign
// keys and checks.
Result<std::vector<TableSchema>> listSchemas(const Context& ctx, const Server& db) {
  auto names = listTables(ctx, db);
  if (!names) return Unexpected(std::move(names.error()));
  return ReadSchemas(*names, [&](const std::string& name) { return getSchema(ctx, db, name); });
}

// Failures are reported inside the PermissionCheck, including the case that no connection is
// available. The write steps touch only a temporary table, so the stored tables stay as they are.
PermissionCheck checkPermissions(const Context& ctx, const Server& db) {
  auto conn = db.Acquire(ctx);
  if (!conn) return UnreachableProbe(conn.error());
  // The temporary table lives on this one connection, so every step uses it.
  my::Conn& c = **conn;
  auto exec = [&c](const char* sql) -> Result<> {
    if (auto r = c.Exec(sql); !r) return Unexpected(std::move(r.error()));
    return {};
  };
  return ProbePermissions(ProbeSteps{
      [&] { return exec("SELECT 1 FROM information_schema.tables LIMIT 1"); },
      [&] { return exec("CREATE TEMPORARY TABLE IF NOT EXISTS _tavrin_probe (id INT PRIMARY KEY)"); },
      [&] { return exec("INSERT INTO _tavrin_probe (id) VALUES (1)"); },
      [&] { return exec("DROP TEMPORARY TABLE IF EXISTS _tavrin_probe"); },
  });
}

// Each part is read independently: one that fails leaves its field unset and the rest are still
// filled. The type reads "MySQL" for MariaDB too.
DatabaseInfo getInfo(const Context& ctx, const Server& db, const ConnectionConfig& config) {
  DatabaseInfo info;
  info.type = "MySQL";
  if (auto v = scalar(ctx, db, "SELECT VERSION()")) info.version = *v;
  if (auto v = scalar(ctx, db, "SELECT DATABASE()")) info.database = *v;
  // Only the separate host field is used, so a config that holds nothing but a DSN leaves the host
  // empty.
  if (!config.host.empty())
    info.host = fmt::format("{}:{}", config.host, config.port == 0 ? kDefaultPort : config.port);
  if (auto names = listTables(ctx, db)) info.tables = static_cast<int64_t>(names->size());
  if (!info.database.empty()) {
    // SUM over no tables still returns one row, but with NULL in it, hence the test of the value
    // besides that of the rows.
    if (auto rows = catalog(ctx, db,
                            "SELECT SUM(data_length + index_length) FROM information_schema.tables "
                            "WHERE table_schema = ?",
                            info.database);
        rows && !rows->empty() && (*rows)[0][0]) {
      int64_t size = 0;
      if (ParseInt64(*(*rows)[0][0], size)) {
        info.size_bytes = size;
        info.size_human = HumanSize(size);
      }
    }
  }
  if (auto conn = db.Acquire(ctx)) {
    // The row holds the variable's name and then its value, which is empty on an unencrypted
    // connection. The answer describes this connection, and a failed query leaves the field unset
    // instead of "disabled".
    if (auto rows = (*conn)->Query("SHOW STATUS LIKE 'Ssl_cipher'")) {
      info.ssl = rows->Next() && !rows->IsNull(1) && !rows->Get(1).empty() ? "enabled" : "disabled";
    }
  }
  return info;
}

// The view cannot tell NULL from an empty string, so the caller must deal with NULL before calling
// this.
Value decodeValue(const MYSQL_FIELD& field, std::string_view text, bool parse_time, int32_t zone_offset) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_LONGLONG: {
      // Only an unsigned BIGINT can exceed the signed 64-bit range; the narrower unsigned types
      // fit into it.
      if (field.type == MYSQL_TYPE_LONGLONG && (field.flags & UNSIGNED_FLAG)) {
        uint64_t u = 0;
        std::from_chars(text.data(), text.data() + text.size(), u);
        return Value::Uint(u);
      }
      int64_t i = 0;
      std::from_chars(text.data(), text.data() + text.size(), i);
      return Value::Int(i);
    }
    case MYSQL_TYPE_FLOAT: {
      float f = 0;
      std::from_chars(text.data(), text.data() + text.size(), f);
      return Value::Float32(f);
    }
    case MYSQL_TYPE_DOUBLE: {
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      return Value::Float64(d);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: {
      if (!parse_time) return Value::MakeBytes(std::string(text));
      // A date with a zero part, which MySQL can store, does not parse and goes on as text.
      if (auto t = parseDateTime(text, zone_offset)) return Value::Time(*t);
      return Value::Text(std::string(text));
    }
    // BIT values arrive as raw bytes, not as digits, so the test below compares with the number 0
    // and not with the character '0'.
    case MYSQL_TYPE_BIT:
      // BIT(1) is MySQL's other boolean: it is created as one elsewhere.
      if (field.length == 1 && text.size() == 1) return Value::Bool(text[0] != 0);
      return Value::MakeBytes(std::string(text));
    case MYSQL_TYPE_GEOMETRY:
      return Value::MakeBytes(std::string(text));
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // Text with invalid UTF-8 is passed on as bytes even from a text column, so a text value
      // made here is valid UTF-8.
      if (field.charsetnr == kBinaryCharset || InvalidUtf8At(text) != std::string_view::npos) return Value::MakeBytes(std::string(text));
      return Value::Text(std::string(text));
    // DECIMAL ends up here among others; keeping its text preserves digits that a double could
    // lose.
    default:
      return Value::Text(std::string(text));
  }
}

std::string formatDateTime(const Timestamp& t, int32_t zone_offset) {
  const CivilTime c = t.In(zone_offset).Civil();
  std::string out;
  AppendDate(out, c.year, c.month, c.day);
  out += ' ';
  AppendClock(out, c.hour, c.minute, c.second);
  if (c.nanos != 0) AppendFractionDigits(out, c.nanos, 6);
  return out;
}

}  // namespace tavrin::adapters::mysql
