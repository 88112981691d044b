#include "adapters/mongo/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adapters/types.h"
#include "core/strings.h"

namespace tavrin::adapters::mongo {
namespace {

// Identifiers of every target are at most 63 bytes long (PostgreSQL's limit).
constexpr size_t kMaxIdentifier = 63;

}  // namespace

bool IsStrategy(std::string_view s) {
  return std::find(std::begin(kStrategies), std::end(kStrategies), s) != std::end(kStrategies);
}

void AppendKey(std::string& path, std::string_view key) {
  if (!path.empty()) path += '.';
  if (key == kElements) {
    path += "\\[]";
    return;
  }
  for (char c : key) {
    if (c == '.' || c == '\\') path += '\\';
    path += c;
  }
}

std::string JoinKey(std::string_view path, std::string_view key) {
  std::string out(path);
  AppendKey(out, key);
  return out;
}

std::string ElementsOf(std::string_view array_path) {
  std::string out(array_path);
  if (!out.empty()) out += '.';
  out += kElements;
  return out;
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
      continue;
    }
    if (path[i] == '.') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(path.substr(start));
  return out;
}

std::vector<std::string> PathKeys(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view seg : PathSegments(path)) {
    std::string key;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '\\' && i + 1 < seg.size()) ++i;
      key += seg[i];
    }
    out.push_back(std::move(key));
  }
  return out;
}

std::string_view ParentPath(std::string_view path) {
  size_t last = std::string_view::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\') {
      ++i;
      continue;
    }
    if (path[i] == '.') last = i;
  }
  return last == std::string_view::npos ? std::string_view() : path.substr(0, last);
}

bool UnderElements(std::string_view path) {
  for (std::string_view seg : PathSegments(path))
    if (seg == kElements) return true;
  return false;
}

bool ProjectablePath(std::string_view path) {
  for (std::string_view seg : PathSegments(path)) {
    if (seg.empty() || seg == kElements || seg.front() == '$') return false;
    if (seg.find('\\') != std::string_view::npos) return false;
  }
  return true;
}

std::string DottedPath(std::string_view path) { return Join(PathKeys(path), "."); }

int MaxColumns(std::string_view target_type) {
  const auto engine = EngineOf(target_type);
  if (!engine || target_type == "mongodb") return 0;
  switch (*engine) {
    case SqlEngine::kPostgres: return 1600;
    case SqlEngine::kSqlite: return 2000;
    case SqlEngine::kMysql: return 1017;
  }
  return 0;
}

std::string TargetEngineName(std::string_view target_type) {
  const auto engine = EngineOf(target_type);
  if (!engine || target_type == "mongodb") return "";
  switch (*engine) {
    case SqlEngine::kPostgres: return "PostgreSQL";
    case SqlEngine::kSqlite: return "SQLite";
    case SqlEngine::kMysql: return "MySQL";
  }
  return "";
}

std::string TargetTypeName(std::string_view target_type, std::string_view pg_type) {
  const auto engine = EngineOf(target_type);
  if (!engine || target_type == "mongodb" || pg_type.empty()) return std::string(pg_type);
  return RenderType(*engine, ParseType(SqlEngine::kPostgres, pg_type));
}

bool KnownPlanType(std::string_view pg_type) {
  const ColumnType t = ParseType(SqlEngine::kPostgres, pg_type);
  // Arrays and enums have no BSON value that converts into them.
  return t.family != TypeFamily::kUnknown && t.family != TypeFamily::kArray && t.family != TypeFamily::kEnum;
}

std::string ExtraColumnName(std::span<const std::string> taken) {
  auto used = [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); };
  std::string name = "_extra";
  for (int n = 2; used(name); ++n) name = "_extra_" + std::to_string(n);
  return name;
}

Result<ResolvedPlan> ResolvePlan(std::string_view collection, std::span<const SchemaPlanRow> rows) {
  ResolvedPlan out;
  out.places.assign(rows.size(), RowPlace{});
  std::map<std::string_view, size_t> by_path;
  for (size_t i = 0; i < rows.size(); ++i) by_path.insert_or_assign(rows[i].field_name, i);
  const SchemaPlanRow* id_row = nullptr;
  if (auto it = by_path.find("_id"); it != by_path.end()) id_row = &rows[it->second];

  out.tables.push_back(PlanTable{.name = std::string(collection)});
  // The table of each child-table array row, by row index.
  std::map<size_t, int> child_of;
  // Which table a row's own value lands in, or -1 when it never reaches it:
  // the table of its parent, when the parent lets its keys through.
  std::vector<int> table_of(rows.size(), -2);  // -2: not worked out yet
  auto locate = [&](auto&& self, size_t i) -> int {
    if (table_of[i] != -2) return table_of[i];
    const std::string_view parent = ParentPath(rows[i].field_name);
    int table = -1;
    if (parent.empty()) {
      table = 0;
    } else if (auto p = by_path.find(parent); p != by_path.end()) {
      const size_t pi = p->second;
      const int parent_table = self(self, pi);
      const bool elements = PathSegments(rows[i].field_name).back() == kElements;
      if (parent_table >= 0) {
        if (elements && rows[pi].strategy == "child_table") {
          auto c = child_of.find(pi);
          if (c != child_of.end()) table = c->second;
        } else if (!elements && rows[pi].strategy == "flatten") {
          table = parent_table;
        }
      }
    }
    table_of[i] = table;
    return table;
  };

  // Child tables first, in plan order, so that every row knows its table.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].strategy != "child_table" || UnderElements(rows[i].field_name)) continue;
    if (locate(locate, i) != 0) continue;
    PlanTable child;
    child.name = std::string(CutUtf8(std::string(collection) + "_" + rows[i].pg_column, kMaxIdentifier));
    child.array_path = rows[i].field_name;
    const std::string id_type = id_row && !id_row->pg_type.empty() ? id_row->pg_type : "text";
    child.columns.push_back(ColumnDef{.name = kParentIdColumn, .type = id_type, .nullable = false, .primary_key = true});
    child.columns.push_back(ColumnDef{.name = kPositionColumn, .type = "integer", .nullable = false, .primary_key = true});
    child.rows = {nullptr, nullptr};
    child.foreign_keys.push_back(ForeignKey{.name = std::string(CutUtf8(child.name + "_parent_fk", kMaxIdentifier)),
                                            .columns = {kParentIdColumn},
                                            .ref_table = std::string(collection),
                                            .ref_columns = {"_id"},
                                            .on_delete = "NO ACTION",
                                            .on_update = "NO ACTION"});
    child_of[i] = static_cast<int>(out.tables.size());
    out.tables.push_back(std::move(child));
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    const SchemaPlanRow& r = rows[i];
    const int table = locate(locate, i);
    out.places[i].table = table;
    if (table < 0 || (r.strategy != "direct" && r.strategy != "as_jsonb")) continue;
    PlanTable& t = out.tables[static_cast<size_t>(table)];
    out.places[i].column = static_cast<int>(t.columns.size());
    const bool key = table == 0 && r.is_pk;
    t.columns.push_back(ColumnDef{.name = r.pg_column, .type = r.pg_type, .nullable = r.nullable && !key,
                                  .primary_key = key});
    t.rows.push_back(&r);
  }

  std::set<std::string> names;
  for (auto& t : out.tables) {
    if (!names.insert(t.name).second)
      return Fail(ErrorKind::kInvalid, "the child table {} of {} has the name of another table of the plan",
                  Quote(t.name), Quote(std::string(collection)));
    std::map<std::string_view, const SchemaPlanRow*> seen;
    std::vector<std::string> taken;
    for (size_t c = 0; c < t.columns.size(); ++c) {
      const std::string& name = t.columns[c].name;
      auto [it, fresh] = seen.emplace(name, t.rows[c]);
      if (!fresh) {
        const auto field = [](const SchemaPlanRow* row) { return row ? Quote(row->field_name) : std::string("the key"); };
        return Fail(ErrorKind::kInvalid, "column {} of table {} is given to both {} and {}", Quote(name), Quote(t.name),
                    field(it->second), field(t.rows[c]));
      }
      taken.push_back(name);
    }
    t.extra_column = ExtraColumnName(taken);
    t.columns.push_back(ColumnDef{.name = t.extra_column, .type = "jsonb", .nullable = true});
    t.rows.push_back(nullptr);
  }
  return out;
}

Result<> ValidatePlan(std::string_view collection, std::span<const SchemaPlanRow> rows, std::string_view target_type) {
  const std::string strategies = "direct, as_jsonb, flatten, child_table, skip";
  for (const auto& r : rows) {
    if (r.field_name.empty()) return Fail(ErrorKind::kInvalid, "a field of {} has no name", Quote(std::string(collection)));
    if (!IsStrategy(r.strategy))
      return Fail(ErrorKind::kInvalid, "invalid strategy: {} (field {}; strategies are {})", r.strategy,
                  Quote(r.field_name), strategies);
    const bool elements = PathSegments(r.field_name).back() == kElements;
    if (r.strategy == "child_table" && (elements || UnderElements(r.field_name)))
      return Fail(ErrorKind::kInvalid, "field {} is inside an array's elements, which cannot hold a child table",
                  Quote(r.field_name));
    if ((r.strategy == "direct" || r.strategy == "as_jsonb") && !KnownPlanType(r.pg_type))
      return Fail(ErrorKind::kInvalid, "invalid type: {} (field {}; neither a known type nor a strategy: {})",
                  Quote(r.pg_type), Quote(r.field_name), strategies);
    if ((r.strategy == "direct" || r.strategy == "as_jsonb") && r.pg_column.empty())
      return Fail(ErrorKind::kInvalid, "field {} has no column name", Quote(r.field_name));
  }
  auto resolved = ResolvePlan(collection, rows);
  if (!resolved) return Unexpected(std::move(resolved.error()));
  const int max = MaxColumns(target_type);
  for (const auto& t : resolved->tables) {
    if (max > 0 && static_cast<int>(t.columns.size()) > max)
      return Fail(ErrorKind::kInvalid, "table {} would have {} columns, and {} allows {}", Quote(t.name),
                  t.columns.size(), TargetEngineName(target_type), max);
  }
  return {};
}

bool PathMatches(std::string_view pattern, std::string_view path) {
  // Greedy glob with one point to come back to, as shells match "*".
  size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tavrin::adapters::mongo
