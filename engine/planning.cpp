// Which tables a run copies, under which names and in which order, and how a
// table's keys or rows are split among segment workers (see internal.h).
#include <algorithm>
#include <functional>
#include <array>
#include <map>
#include <unordered_set>

#include "adapters/table_names.h"
#include "adapters/types.h"
#include "core/strings.h"
#include "engine/internal.h"

namespace tavrin::engine::internal {

namespace {

// The lower-cased texts a filter matches: itself, and without a leading
// default schema (one the source leaves out of its tables' names).
std::vector<std::string> filterNames(std::string_view filter, const std::vector<std::string>& default_schemas) {
  // The full spelling stays first, since the prefix tests below read out[0]. With default schema
  // "public", "public.Orders" gives "public.orders" and "orders".
  std::vector<std::string> out{ToLower(filter)};
  for (const auto& schema : default_schemas) {
    const std::string prefix = ToLower(schema) + ".";
    // An empty schema would make the prefix a bare dot. The size test keeps a filter such as
    // "public." from adding an empty name.
    if (!schema.empty() && out[0].starts_with(prefix) && out[0].size() > prefix.size())
      out.push_back(out[0].substr(prefix.size()));
  }
  return out;
}

}  // namespace

std::vector<adapters::TableSchema> filterTables(const std::vector<adapters::TableSchema>& tables,
                                                const std::vector<std::string>& filters,
                                                const std::vector<std::string>& default_schemas) {
  std::unordered_set<std::string> wanted;
  for (const auto& f : filters)
    for (auto& n : filterNames(f, default_schemas)) wanted.insert(std::move(n));
  std::vector<adapters::TableSchema> out;
  // Looping over the tables rather than the filters keeps source order and lists a table once even
  // when several filters name it.
  for (const auto& t : tables)
    if (wanted.contains(ToLower(t.name))) out.push_back(t);
  return out;
}

std::vector<std::string> defaultSchemas(const adapters::ConnectionConfig& source) {
  const auto engine = adapters::EngineOf(source.type);
  if (!engine) return {};
  switch (*engine) {
    case adapters::SqlEngine::kPostgres: return {"public"};
    case adapters::SqlEngine::kMysql: return {source.database};
    case adapters::SqlEngine::kSqlite: return {"main"};
  }
  return {};
}

std::vector<std::string> missingRequestedTables(const std::vector<adapters::TableSchema>& found,
                                                const std::vector<std::string>& requested,
                                                const std::vector<std::string>& default_schemas) {
  std::unordered_set<std::string> names;
  for (const auto& t : found) names.insert(ToLower(t.name));
  std::vector<std::string> missing;
  for (const auto& r : requested) {
    const auto spellings = filterNames(r, default_schemas);
    // One matching spelling is enough. The text is reported as it was typed, not in its
    // lower-cased form.
    if (std::none_of(spellings.begin(), spellings.end(), [&](const std::string& n) { return names.contains(n); }))
      missing.push_back(r);
  }
  return missing;
}

Result<std::map<std::string, std::string>> targetTableNames(const std::vector<adapters::TableSchema>& tables,
                                                            bool from_postgres, bool to_postgres) {
  std::map<std::string, std::string> renamed;
  std::map<std::string, std::string> taken;  // target name as compared -> source name
  for (const auto& t : tables) {
    std::string target = adapters::TargetTableName(t.name, from_postgres, to_postgres);
    // PostgreSQL targets keep names that differ only in case apart. For other targets such names
    // count as one, so the comparison uses lower case.
    const std::string key = to_postgres ? target : ToLower(target);
    // emplace leaves an existing entry alone, so on a clash it->second is still the earlier
    // table's source name, and the message can name both.
    if (auto [it, fresh] = taken.emplace(key, t.name); !fresh)
      return Fail(ErrorKind::kInvalid, "tables {} and {} would both be {} on the target; select one of them with --tables",
                  Quote(it->second), Quote(t.name), Quote(target));
    // Holds only names that change; a table absent from the map keeps its name. The move comes
    // last because the clash message above still needs target.
    if (target != t.name) renamed.emplace(t.name, std::move(target));
  }
  return renamed;
}


std::vector<std::string> childrenFirst(const std::vector<adapters::TableSchema>& tables,
                                       const std::vector<std::string>& names) {
  // Depth-first: a table is placed after everything that references it.
  std::vector<std::string> out;
  std::unordered_set<std::string> placed, visiting;
  // A std::function rather than auto, because the body has to call itself by name.
  std::function<void(const std::string&)> place = [&](const std::string& name) {
    // visiting breaks reference cycles: with a and b referencing each other, placing a goes to b,
    // which finds a in progress and is placed first, giving b, a.
    if (placed.contains(name) || visiting.contains(name)) return;
    visiting.insert(name);
    for (const auto& t : tables) {
      // Skips a table's reference to itself and tables outside names, which must not slip into the
      // result.
      if (t.name == name || std::find(names.begin(), names.end(), t.name) == names.end()) continue;
      for (const auto& fk : t.foreign_keys)
        if (fk.ref_table == name) place(t.name);
    }
    visiting.erase(name);
    if (placed.insert(name).second) out.push_back(name);
  };
  for (const auto& n : names) place(n);
  return out;
}

bool isIntegerColType(std::string_view column_type) {
  static constexpr std::array<std::string_view, 12> kIntegerTypes = {
      "int",      "int2",   "int4",   "int8",        "integer",  "tinyint",
      "smallint", "mediumint", "bigint", "serial", "smallserial", "bigserial"};
  std::string t = ToLower(TrimSpace(column_type));
  // Cuts off a length or modifier, so "INT(11)" and "int unsigned" both become "int". "integer[]"
  // has neither a bracket of that kind nor a space, stays whole and does not match.
  if (auto cut = t.find_first_of("( "); cut != std::string::npos) t.resize(cut);
  return std::find(kIntegerTypes.begin(), kIntegerTypes.end(), t) != kIntegerTypes.end();
}

std::string detectIntegerPK(const adapters::TableSchema& schema) {
  const adapters::ColumnDef* key = nullptr;
  int keys = 0;
  for (const auto& c : schema.columns) {
    if (!c.primary_key) continue;
    ++keys;
    key = &c;
  }
  // The count is tested first because key is null when no column is a primary key. A composite key
  // is refused even if all its columns are integers.
  if (keys != 1 || !isIntegerColType(key->type)) return {};
  return key->name;
}

std::vector<KeyRange> splitKeyRange(int64_t min, int64_t max, int64_t workers) {
  std::vector<KeyRange> out;
  if (workers < 1 || max < min) return out;
  // 128-bit arithmetic: max - min + workers overflows int64 for wide key ranges.
  using Wide = __int128;
  // Rounds the number of keys per worker up: 1 to 10 among 4 workers gives (9 + 4) / 4 = 3, hence
  // 1-3, 4-6, 7-9 and 10-10.
  const Wide span = (Wide(max) - Wide(min) + Wide(workers)) / Wide(workers);
  for (int64_t i = 0; i < workers; ++i) {
    const Wide from = Wide(min) + span * Wide(i);
    // Rounding up can use up the range early, so there may be fewer segments than workers: 5 to 6
    // among 4 gives just two.
    if (from > Wide(max)) break;
    const Wide to = std::min<Wide>(Wide(max), from + span - 1);
    out.push_back({static_cast<int64_t>(from), static_cast<int64_t>(to)});
  }
  return out;
}

std::vector<OffsetRange> splitOffsets(int64_t total, int64_t workers) {
  std::vector<OffsetRange> out;
  if (workers < 1 || total <= 0) return out;
  // Rounds up through the remainder, since adding workers - 1 to total first could overflow.
  const int64_t chunk = total / workers + (total % workers != 0 ? 1 : 0);
  // Each range gets the full chunk, so the last may reach past the end: 10 rows among 4 workers
  // end with offset 9 and 3 rows, though one remains.
  for (int64_t i = 0; i < workers && chunk * i < total; ++i) out.push_back({chunk * i, chunk});
  return out;
}

}  // namespace tavrin::engine::internal
