#include "adapters/relational.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters {

// An inner double quote is doubled so that it cannot end the identifier early: a"b becomes "a""b".
std::string QuoteDouble(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string QuoteBacktick(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + '`';
}

std::string QuoteList(const Dialect& d, std::span<const std::string> idents) {
  std::string out;
  for (size_t i = 0; i < idents.size(); ++i) {
    if (i) out += ", ";
    out += d.quote(idents[i]);
  }
  return out;
}

std::string QuoteTable(const Dialect& d, std::string_view table) {
  return d.quote_table ? d.quote_table(table) : d.quote(table);
}

// A key held as text or bytes must parse as an integer. Unparsable text and other kinds give 0,
// which the caller cannot tell from a real key of 0.
int64_t PkInt64(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt: return v.as_int();
    case ValueKind::kUint: return static_cast<int64_t>(v.as_uint());
    case ValueKind::kText:
    case ValueKind::kBytes: {
      int64_t n = 0;
      return ParseInt64(v.as_string_like(), n) ? n : 0;
    }
    default: return 0;
  }
}

// Ints, text and null become plain JSON values; other kinds are wrapped in a one-key object that
// names the type. The key (5, unsigned 7, "a") becomes [5,{"u":"7"},"a"]. A 32-bit float comes
// back from DecodeKey as a 64-bit one, and an absent value as null. A new kind needs a case here
// and a tag there.
std::string EncodeKey(std::span<const Value> key) {
  json::Json arr = json::Json::array();
  for (const Value& v : key) {
    switch (v.kind()) {
      case ValueKind::kInt: arr.push_back(v.as_int()); break;
      case ValueKind::kUint: arr.push_back(json::Json{{"u", std::to_string(v.as_uint())}}); break;
      case ValueKind::kFloat32: arr.push_back(json::Json{{"f", static_cast<double>(v.as_float32())}}); break;
      case ValueKind::kFloat64: arr.push_back(json::Json{{"f", v.as_float64()}}); break;
      case ValueKind::kBool: arr.push_back(json::Json{{"bool", v.as_bool()}}); break;
      case ValueKind::kBytes: arr.push_back(json::Json{{"b", Base64Encode(v.as_bytes())}}); break;
      case ValueKind::kText: arr.push_back(v.as_text()); break;
      case ValueKind::kTimestamp: arr.push_back(json::Json{{"t", FormatRFC3339(v.as_time())}}); break;
      case ValueKind::kAbsent:
      case ValueKind::kNull: arr.push_back(nullptr); break;
    }
  }
  // Plain dump: the key is stored and compared as it is, never shown in HTML.
  return arr.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<std::vector<Value>> DecodeKey(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return Fail(ErrorKind::kInvalid, "invalid continuation key {}", Quote(text));
  std::vector<Value> out;
  // An element that cannot be read breaks out of the loop, which leaves out shorter than the
  // array. The size check after the loop turns that into the error.
  for (const auto& e : *parsed) {
    // The nlohmann parser stores non-negative integers as unsigned, so the value decides the kind:
    // 5 becomes an Int, while 9223372036854775808, one above INT64_MAX, becomes a Uint.
    if (e.is_number_integer()) {
      out.push_back(e.is_number_unsigned() && e.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                        ? Value::Uint(e.get<uint64_t>())
                        : Value::Int(e.get<int64_t>()));
    } else if (e.is_string()) {
      out.push_back(Value::Text(e.get<std::string>()));
    } else if (e.is_null()) {
      out.push_back(Value::MakeNull());
    } else if (e.is_object() && e.size() == 1) {
      const std::string k = e.begin().key();
      const auto& v = e.begin().value();
      if (k == "u" && v.is_string()) {
        uint64_t u = 0;
        const std::string s = v.get<std::string>();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
        // The whole text must be a number that fits: "12x" stops early, "99999999999999999999" is
        // out of range, and both are refused.
        if (ec != std::errc() || p != s.data() + s.size()) break;
        out.push_back(Value::Uint(u));
      } else if (k == "f" && v.is_number()) {
        out.push_back(Value::Float64(v.get<double>()));
      } else if (k == "bool" && v.is_boolean()) {
        out.push_back(Value::Bool(v.get<bool>()));
      } else if (k == "b" && v.is_string()) {
        auto bytes = Base64Decode(v.get<std::string>());
        if (!bytes) break;
        out.push_back(Value::MakeBytes(std::move(*bytes)));
      } else if (k == "t" && v.is_string()) {
        auto t = ParseRFC3339(v.get<std::string>());
        if (!t) break;
        out.push_back(Value::Time(*t));
      } else {
        break;
      }
    } else {
      break;
    }
  }
  if (out.size() != parsed->size()) return Fail(ErrorKind::kInvalid, "invalid continuation key {}", Quote(text));
  return out;
}

// Pages in one of three ways: by integer range if pk_col is set, by OFFSET if there are no key
// columns, and otherwise from the key of the last row. Only the third fills q.key_columns, which
// FinishPage relies on.
Result<PageQuery> BuildPageQuery(const Dialect& d, const std::string& table, std::span<const std::string> key_columns,
                                 const BatchOptions& o, std::string_view select) {
  PageQuery q;
  const std::string t = QuoteTable(d, table);
  // The bounds are written into the text, so nothing is bound. With pk_min 1, pk_max 100 and no
  // inclusive end, the filter is >= 1 AND < 100, so a next range starting at 100 does not repeat a
  // row.
  if (!o.pk_col.empty()) {
    const std::string k = d.quote(o.pk_col);
    q.sql = fmt::format("SELECT {} FROM {} WHERE {} >= {} AND {} {} {} ORDER BY {} LIMIT {}", select, t, k, o.pk_min, k,
                        o.pk_max_incl ? "<=" : "<", o.pk_max, k, o.limit);
    return q;
  }
  if (key_columns.empty()) {
    q.sql = fmt::format("SELECT {} FROM {} LIMIT {} OFFSET {}", select, t, o.limit, o.offset);
    return q;
  }
  q.key_columns.assign(key_columns.begin(), key_columns.end());
  const std::string keys = QuoteList(d, key_columns);
  std::string where;
  bool continuing = o.after_key && !o.after_key->empty();
  if (continuing) {
    auto key = DecodeKey(*o.after_key);
    if (!key) return Unexpected(key.error());
    if (key->size() != key_columns.size())
      return Fail(ErrorKind::kInvalid, "continuation key {} does not match the {} key column(s) of {}",
                  Quote(*o.after_key), key_columns.size(), table);
    std::string holders;
    // A dialect with a literal hook gets the values inside the SQL. One without gets placeholders
    // numbered from 1, bound in key order.
    for (size_t i = 0; i < key->size(); ++i) {
      if (i) holders += ", ";
      holders += d.literal ? d.literal((*key)[i]) : d.placeholder(static_cast<int>(i + 1));
    }
    if (key_columns.size() == 1) {
      where = fmt::format(" WHERE {} > {}", keys, holders);
    } else if (d.expand_row_comparison) {
      // (k1 > v1) OR (k1 = v1 AND k2 > v2) OR ...; parameters are numbered per
      // use, so each key value is bound once per place it appears.
      std::vector<Value> params;
      // For columns a, b and values 1, 2 the terms are (a > p1) OR (a = p2 AND b > p3), with
      // params 1, 1, 2. value() appends the parameter and takes the next number in one step, which
      // keeps the two in the same order.
      int n = 0;
      auto value = [&](size_t i) {
        params.push_back((*key)[i]);
        return d.literal ? d.literal((*key)[i]) : d.placeholder(++n);
      };
      std::string terms;
      for (size_t i = 0; i < key_columns.size(); ++i) {
        std::string term;
        for (size_t j = 0; j < i; ++j) term += d.quote(key_columns[j]) + " = " + value(j) + " AND ";
        term += d.quote(key_columns[i]) + " > " + value(i);
        terms += (i ? " OR (" : "(") + term + ")";
      }
      where = " WHERE " + terms;
      // Replaced only after the loop, because value() reads from *key.
      if (!d.literal) *key = std::move(params);
    } else {
      where = fmt::format(" WHERE ({}) > ({})", keys, holders);
    }
    if (!d.literal) q.params = std::move(*key);
  }
  // ORDER BY uses the same columns as the comparison, so the last row of a page holds its greatest
  // key and the next page can start right after it.
  q.sql = fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {}", select, t, where, keys, o.limit);
  // After a continuation key the offset would skip rows a second time.
  if (!continuing && o.offset > 0) q.sql += fmt::format(" OFFSET {}", o.offset);
  return q;
}

// Both positions are cleared first, so an early return leaves no stale one behind. If a key column
// is missing from the batch, last_key stays empty, since BuildPageQuery would refuse a partial
// key.
void FinishPage(Batch& batch, const PageQuery& query, const BatchOptions& options, std::span<const Value> last_row) {
  batch.last_int_key = 0;
  batch.last_key.clear();
  if (batch.rows == 0) return;
  auto last = batch.wire ? last_row : batch.Row(batch.rows - 1);
  if (last.size() != batch.width()) return;
  if (!options.pk_col.empty()) {
    if (int i = batch.ColumnIndex(options.pk_col); i >= 0) batch.last_int_key = PkInt64(last[i]);
    return;
  }
  if (query.key_columns.empty()) return;
  std::vector<Value> key;
  for (const auto& name : query.key_columns) {
    int i = batch.ColumnIndex(name);
    if (i < 0) return;
    key.push_back(last[i]);
  }
  batch.last_key = EncodeKey(key);
}

// Returns column indexes sorted by name, so batches with the same columns in another order give
// the same sequence of names. With columns b, a, c, where row 0 holds only b and row 1 only a, the
// result is 1, 0. A null counts as held.
std::vector<size_t> WriteColumns(const Batch& batch) {
  // Every column that any row holds: rows of document sources lack different
  // fields, and a column missing from one row must not be dropped for the rest.
  std::vector<size_t> cols;
  std::vector<bool> held(batch.width(), false);
  size_t found = 0;
  for (int64_t r = 0; r < batch.rows && found < held.size(); ++r) {
    auto row = batch.Row(r);
    for (size_t i = 0; i < held.size(); ++i)
      if (!held[i] && !row[i].is_absent()) {
        held[i] = true;
        ++found;
      }
  }
  for (size_t i = 0; i < held.size(); ++i)
    if (held[i]) cols.push_back(i);
  std::sort(cols.begin(), cols.end(), [&](size_t a, size_t b) { return batch.columns[a] < batch.columns[b]; });
  return cols;
}

// Returns either batch itself or the copy placed in kept, so both must outlive the returned
// reference. No copy is made when drop names no column of the batch.
const Batch& WithoutColumns(const Batch& batch, const std::set<std::string>& drop, std::optional<Batch>& kept) {
  std::vector<size_t> stay;
  for (size_t c = 0; c < batch.width(); ++c)
    if (!drop.contains(batch.columns[c])) stay.push_back(c);
  if (stay.size() == batch.width()) return batch;
  Batch& out = kept.emplace();
  for (size_t c : stay) out.columns.push_back(batch.columns[c]);
  out.rows = batch.rows;
  out.last_int_key = batch.last_int_key;
  out.last_key = batch.last_key;
  out.values.reserve(static_cast<size_t>(batch.rows) * stay.size());
  for (int64_t r = 0; r < batch.rows; ++r) {
    auto row = batch.Row(r);
    for (size_t c : stay) out.values.push_back(row[c]);
  }
  return out;
}

// A failed read or create ends the probe and leaves the later flags false. Once create has
// succeeded, drop runs whether or not write did, and its result is ignored so that it does not
// change the answer.
PermissionCheck ProbePermissions(const ProbeSteps& steps) {
  PermissionCheck pc;
  if (auto r = steps.read(); !r) {
    pc.errors.push_back("read check failed: " + r.error().message());
    return pc;
  }
  pc.can_read = true;
  if (auto r = steps.create(); !r) {
    pc.errors.push_back("create table check failed: " + r.error().message());
    return pc;
  }
  pc.can_create_table = true;
  if (auto r = steps.write(); !r) {
    pc.errors.push_back("write check failed: " + r.error().message());
  } else {
    pc.can_write = true;
  }
  (void)steps.drop();
  return pc;
}

PermissionCheck UnreachableProbe(const Error& cause) {
  PermissionCheck pc;
  pc.errors.push_back("read check failed: " + cause.message());
  return pc;
}

Result<int64_t> CountRows(const Dialect& d, const RowQuery& query, const std::string& table) {
  auto row = query("SELECT COUNT(*) FROM " + QuoteTable(d, table));
  if (!row) return Wrap(std::move(row.error()), "count({})", table);
  int64_t n = 0;
  // Three layers can be empty: no row, a row without cells, and a null cell. Each test relies on
  // the one before it, so their order matters.
  if (!*row || (*row)->empty() || !(**row)[0] || !ParseInt64(*(**row)[0], n))
    return Fail("count({}): no count returned", table);
  return n;
}

namespace {
// A bound of a key range: a base-10 integer, or a whole number written as a
// float (SQLite keeps 5.0 in a column without integer affinity).
bool keyBound(const std::string& text, int64_t& out) {
  if (ParseInt64(text, out)) return true;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  // The upper bound is strict because INT64_MAX has no exact double and rounds up to 2^63, while
  // -2^63 is exactly INT64_MIN. The check must precede the cast, which is undefined outside this
  // range. 1.5 and NaN fail the trunc comparison.
  if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}
}  // namespace

Result<std::pair<int64_t, int64_t>> KeyRange(const Dialect& d, const RowQuery& query, const std::string& table,
                                             const std::string& column) {
  const std::string k = d.quote(column);
  auto row = query(fmt::format("SELECT MIN({}), MAX({}) FROM {}", k, k, QuoteTable(d, table)));
  if (!row) return Wrap(std::move(row.error()), "pk range({}.{})", table, column);
  // MIN and MAX over no rows give one row of nulls, so null is taken as an empty table and gets
  // its own error kind.
  if (!*row || (*row)->size() < 2 || !(**row)[0] || !(**row)[1])
    return Fail(ErrorKind::kNotFound, "table {} is empty", table);
  int64_t lo = 0, hi = 0;
  if (!keyBound(*(**row)[0], lo) || !keyBound(*(**row)[1], hi))
    return Fail(ErrorKind::kInvalid, "pk range({}.{}): the key's range {}..{} does not fit a signed 64-bit integer",
                table, column, *(**row)[0], *(**row)[1]);
  return std::pair{lo, hi};
}

Result<std::vector<TableSchema>> ReadSchemas(std::span<const std::string> names,
                                             const std::function<Result<TableSchema>(const std::string&)>& read) {
  std::vector<TableSchema> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto schema = read(name);
    if (!schema) return Unexpected(std::move(schema.error()));
    out.push_back(std::move(*schema));
  }
  return out;
}

std::string CreateTableSql(const Dialect& d, const TableSchema& schema) {
  const std::vector<std::string> key = schema.PrimaryKey();
  // A single key may sit in its column's definition if the dialect wants that. A composite key
  // cannot, so it gets a PRIMARY KEY clause, and only one of the two forms is written.
  const bool inline_key = d.inline_single_key && key.size() == 1;
  std::vector<std::string> defs;
  defs.reserve(schema.columns.size() + 1);
  for (const auto& c : schema.columns)
    defs.push_back(d.quote(c.name) + " " + d.column_definition(c, inline_key && c.primary_key));
  if (!key.empty() && !inline_key) defs.push_back("PRIMARY KEY (" + QuoteList(d, key) + ")");
  if (d.inline_constraints) {
    for (const auto& fk : schema.foreign_keys) defs.push_back(ForeignKeyClause(d, fk));
    for (const auto& check : schema.checks) defs.push_back("CHECK (" + check.expression + ")");
  }
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", QuoteTable(d, schema.name), fmt::join(defs, ", "));
}

// prefixes runs parallel to columns but may be shorter, and 0 means the whole column: columns a, b
// with the single prefix 10 give (a(10), b), plus quoting.
std::string IndexColumnsSql(const Dialect& d, const IndexDef& index) {
  std::string out = "(";
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i) out += ", ";
    out += d.quote(index.columns[i]);
    if (d.index_prefixes && i < index.prefixes.size() && index.prefixes[i] > 0)
      out += fmt::format("({})", index.prefixes[i]);
  }
  return out + ")";
}

std::string CreateIndexSql(const Dialect& d, const std::string& table, const std::string& name,
                           const IndexDef& index, bool if_not_exists) {
  return fmt::format("CREATE {}INDEX {}{} ON {} {}", index.unique ? "UNIQUE " : "",
                     if_not_exists ? "IF NOT EXISTS " : "", d.quote(name), QuoteTable(d, table),
                     IndexColumnsSql(d, index));
}

// Placeholder numbers run on across rows: two rows of two columns use 1, 2 and then 3, 4, so
// values must be bound row by row in column order. rows must be at least 1, or nothing follows
// VALUES.
std::string InsertSql(const Dialect& d, const std::string& table, std::span<const std::string> columns,
                      std::span<const std::string> key, size_t rows) {
  std::string sql = d.insert_verb + " " + QuoteTable(d, table) + " (" + QuoteList(d, columns) + ") VALUES ";
  sql.reserve(sql.size() + rows * columns.size() * 5);
  int n = 0;
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c) sql += ", ";
      sql += d.placeholder(++n);
    }
    sql += ')';
  }
  if (d.upsert_clause) {
    sql += ' ';
    sql += d.upsert_clause(columns, key);
  }
  return sql;
}

// Rows with the same name form one key, so names must be unique among the keys passed in. Columns
// keep row order, so a composite key needs its rows in key position order. The target table and
// actions come from the first row.
std::vector<ForeignKey> GroupForeignKeys(std::span<const ForeignKeyRow> rows) {
  std::vector<ForeignKey> out;
  for (const auto& row : rows) {
    auto it = std::find_if(out.begin(), out.end(), [&](const ForeignKey& fk) { return fk.name == row.name; });
    if (it == out.end()) {
      out.push_back(ForeignKey{row.name, {}, row.ref_table, {}, row.on_delete, row.on_update});
      // push_back may move the elements, so the iterator is taken again.
      it = out.end() - 1;
    }
    it->columns.push_back(row.column);
    it->ref_columns.push_back(row.ref_column);
  }
  return out;
}

std::string ForeignKeyClause(const Dialect& d, const ForeignKey& fk) {
  std::string out = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", QuoteList(d, fk.columns), QuoteTable(d, fk.ref_table),
                                QuoteList(d, fk.ref_columns));
  // NO ACTION is the SQL default, so leaving it out changes nothing.
  if (!fk.on_delete.empty() && fk.on_delete != "NO ACTION") out += " ON DELETE " + fk.on_delete;
  if (!fk.on_update.empty() && fk.on_update != "NO ACTION") out += " ON UPDATE " + fk.on_update;
  return out;
}

Error CreateTableError(Error cause, const TableSchema& table, std::string_view statement) {
  const std::string lower = ToLower(cause.message());
  const ColumnDef* column = nullptr;
  for (const auto& c : table.columns) {
    // The server names the column ("column "active" is of type boolean ...";
    // MySQL: "Invalid default value for 'active'") or its type ("type
    // "nvarchar" does not exist").
    const std::string name = ToLower(c.name);
    if (lower.find("column \"" + name + "\"") != std::string::npos ||
        lower.find("'" + name + "'") != std::string::npos) {
      column = &c;
      break;
    }
    const std::string type = ToLower(c.type);
    const size_t quoted = lower.find("type \"");
    if (quoted != std::string::npos && !type.empty()) {
      const size_t start = quoted + 6, end = lower.find('"', start);
      const std::string named = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!named.empty() && type.starts_with(named)) {
        column = &c;
        break;
      }
    }
  }
  std::string message = "create table " + table.name + ": " + cause.message();
  if (column) message += fmt::format(" (column {} of type {})", Quote(column->name), Quote(column->type));
  // A table of a thousand columns makes a statement of tens of kilobytes: its
  // start is enough to tell it.
  constexpr size_t kShownStatement = 1000;
  message += "; statement: ";
  message += CutUtf8(statement, kShownStatement);
  if (statement.size() > kShownStatement) message += fmt::format("\xE2\x80\xA6 ({} bytes)", statement.size());
  return Error(cause.kind(), std::move(message));
}

}  // namespace tavrin::adapters
