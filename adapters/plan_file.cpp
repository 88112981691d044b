#include "adapters/plan_file.h"

#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tavrin::adapters {

using Json = nlohmann::ordered_json;

namespace {

// Fails on a member of `obj` that is not one of `known`.
Result<> onlyKnown(const Json& obj, std::initializer_list<std::string_view> known, const std::string& where) {
  for (const auto& [key, _] : obj.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return Fail(ErrorKind::kInvalid, "{}unknown member {}", where, Quote(key));
  }
  return {};
}

template <class T>
Result<> member(const Json& obj, const char* key, T& out, bool required, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return Fail(ErrorKind::kInvalid, "{}{} is missing", where, Quote(key));
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(ErrorKind::kInvalid, "{}{} must be a string", where, Quote(key));
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Fail(ErrorKind::kInvalid, "{}{} must be true or false", where, Quote(key));
    out = it->template get<bool>();
  } else {
    if (!it->is_number_integer()) return Fail(ErrorKind::kInvalid, "{}{} must be an integer", where, Quote(key));
    out = it->template get<T>();
  }
  return {};
}

}  // namespace

Json ToPlanFile(std::string_view source_type, const std::vector<SchemaPlanRow>& rows) {
  Json tables = Json::array();
  for (const auto& r : rows) {
    if (tables.empty() || tables.back()["name"] != r.collection)
      tables.push_back({{"name", r.collection}, {"fields", Json::array()}});
    tables.back()["fields"].push_back({{"field", r.field_name},
                                       {"column", r.pg_column},
                                       {"type", r.pg_type},
                                       {"strategy", r.strategy},
                                       {"primary_key", r.is_pk},
                                       {"nullable", r.nullable},
                                       {"overridden", r.overridden}});
  }
  return {{"format", kPlanFileFormat},
          {"version", kPlanFileVersion},
          {"source_type", std::string(source_type)},
          {"tables", std::move(tables)}};
}

Result<PlanFile> FromPlanFile(const Json& doc) {
  if (!doc.is_object()) return Fail(ErrorKind::kInvalid, "a plan file is a JSON object");
  if (auto r = onlyKnown(doc, {"format", "version", "source_type", "tables"}, ""); !r) return Unexpected(r.error());
  std::string format;
  int64_t version = 0;
  PlanFile out;
  if (auto r = member(doc, "format", format, true, ""); !r) return Unexpected(r.error());
  if (format != kPlanFileFormat)
    return Fail(ErrorKind::kInvalid, "\"format\" is {}, not {}: not a plan file", Quote(format), Quote(kPlanFileFormat));
  if (auto r = member(doc, "version", version, true, ""); !r) return Unexpected(r.error());
  if (version != kPlanFileVersion)
    return Fail(ErrorKind::kInvalid, "plan file version {} is not known here (this build reads version {})", version,
                kPlanFileVersion);
  if (auto r = member(doc, "source_type", out.source_type, true, ""); !r) return Unexpected(r.error());
  auto tables = doc.find("tables");
  if (tables == doc.end() || !tables->is_array()) return Fail(ErrorKind::kInvalid, "\"tables\" must be a list");
  std::set<std::string> names;
  for (size_t t = 0; t < tables->size(); ++t) {
    const Json& table = (*tables)[t];
    const std::string at = fmt::format("tables[{}]: ", t);
    if (!table.is_object()) return Fail(ErrorKind::kInvalid, "{}a table is a JSON object", at);
    if (auto r = onlyKnown(table, {"name", "target", "fields"}, at); !r) return Unexpected(r.error());
    std::string name, target;
    if (auto r = member(table, "name", name, true, at); !r) return Unexpected(r.error());
    if (auto r = member(table, "target", target, false, at); !r) return Unexpected(r.error());
    if (!target.empty() && target != name) out.targets[name] = target;
    if (name.empty()) return Fail(ErrorKind::kInvalid, "{}\"name\" is empty", at);
    if (!names.insert(name).second) return Fail(ErrorKind::kInvalid, "{}table {} is given twice", at, Quote(name));
    auto fields = table.find("fields");
    if (fields == table.end() || !fields->is_array())
      return Fail(ErrorKind::kInvalid, "{}\"fields\" must be a list", at);
    std::set<std::string> seen;
    for (size_t f = 0; f < fields->size(); ++f) {
      const Json& field = (*fields)[f];
      const std::string where = fmt::format("tables[{}].fields[{}]: ", t, f);
      if (!field.is_object()) return Fail(ErrorKind::kInvalid, "{}a field is a JSON object", where);
      if (auto r = onlyKnown(field, {"field", "column", "type", "strategy", "primary_key", "nullable", "overridden"},
                             where);
          !r)
        return Unexpected(r.error());
      SchemaPlanRow row{.collection = name, .nullable = true, .overridden = true};
      if (auto r = member(field, "field", row.field_name, true, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "column", row.pg_column, false, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "type", row.pg_type, false, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "strategy", row.strategy, true, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "primary_key", row.is_pk, false, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "nullable", row.nullable, false, where); !r) return Unexpected(r.error());
      if (auto r = member(field, "overridden", row.overridden, false, where); !r) return Unexpected(r.error());
      if (!seen.insert(row.field_name).second)
        return Fail(ErrorKind::kInvalid, "{}field {} of {} is given twice", where, Quote(row.field_name), Quote(name));
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace tavrin::adapters
