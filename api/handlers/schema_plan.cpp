// Analysis of a project's source against its target, and the stored MongoDB
// schema plan: show, override, delete, export and import.
//
// A relational analysis answers one JSON document. A MongoDB analysis streams
// newline-delimited JSON while it samples each collection, infers its plan and
// saves it; failures before the first line are ordinary HTTP errors, later ones
// travel inside the stream. A collection whose sampling fails becomes a warning
// line and the analysis goes on with the next one. Once the stream has started
// the analysis runs to its end even when the client leaves, so that no
// collection is left without a plan by a client that hung up.
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "adapters/mongo/plan.h"
#include "adapters/plan_file.h"
#include "adapters/records_json.h"
#include "analyzer/analyzer.h"
#include "analyzer/mongo/infer.h"
#include "analyzer/mongo/sampler.h"
#include "api/handlers/projects.h"
#include "core/json.h"
#include "core/strings.h"
#include "registry/registry.h"

namespace tavrin::api {

using json::Json;

namespace {

// One stream line: a compact JSON object with its keys in ascending order
// (callers pass them sorted), and a newline.
std::string streamLine(std::initializer_list<std::pair<const char*, Json>> members) {
  Json obj = Json::object();
  for (const auto& [k, v] : members) obj[k] = v;
  // Line breaks inside JSON strings are escaped, so the newline added here is the only one in the
  // record and a reader can split the stream on it.
  return json::Dump(obj) + "\n";
}

// The body of a MongoDB analysis; a missing or malformed body means defaults.
struct AnalyzeBody {
  // Keys the body does not give keep the defaults of the sampler's own options type.
  analyzer::mongo::SamplerOptions opts;
  bool ai = false;
};

// Each key is read on its own, and one of the wrong type is passed over without touching the
// others: {"sample_size": "100", "ai": true} keeps the default sample size and still turns `ai`
// on.
AnalyzeBody readAnalyzeBody(const std::string& body) {
  AnalyzeBody out;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json& j = *parsed;
  // Going through double accepts whole numbers written with a fraction; the cast cuts toward zero,
  // so 500.0 and 500.9 both give 500.
  if (auto it = j.find("sample_size"); it != j.end() && it->is_number())
    out.opts.SampleSize = static_cast<int>(it->get<double>());
  if (auto it = j.find("sample_pct"); it != j.end() && it->is_number()) out.opts.SamplePct = it->get<double>();
  if (auto it = j.find("sample_threshold"); it != j.end() && it->is_number())
    out.opts.Threshold = static_cast<int64_t>(it->get<double>());
  if (auto it = j.find("ai"); it != j.end() && it->is_boolean()) out.ai = it->get<bool>();
  return out;
}

// One requested change to a plan row. An empty string or an unset optional means "keep the stored
// value", so a request can set is_pk to false but cannot blank a text member.
struct Override {
  std::string collection, field_name, pg_column, pg_type, strategy;
  std::optional<bool> is_pk, nullable;
};

// Reads the PUT body: a list of override objects with members of the right types.
Result<std::vector<Override>> readOverrides(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  // One wrong item or member fails the whole list, so the caller never sees a partly read request.
  if (!parsed->is_array()) return Fail("cannot read {} into a list of overrides", parsed->type_name());
  std::vector<Override> out;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return Fail("cannot read {} into an override", item.type_name());
    Override o;
    for (auto [key, target] : {std::pair{"collection", &o.collection}, {"field_name", &o.field_name},
                               {"pg_column", &o.pg_column}, {"pg_type", &o.pg_type}, {"strategy", &o.strategy}}) {
      auto it = item.find(key);
      // Null counts as absent here, which leaves the stored value in place later.
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail("cannot read {} into field {} of type string", it->type_name(), key);
      *target = it->get<std::string>();
    }
    // The targets are optionals, so an explicit false is kept apart from a key that was not given.
    for (auto [key, target] : {std::pair{"is_pk", &o.is_pk}, {"nullable", &o.nullable}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_boolean()) return Fail("cannot read {} into field {} of type bool", it->type_name(), key);
      *target = it->get<bool>();
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The type of the plan row as the target creates it, added to a row's JSON.
void addTargetType(Json& row, const std::string& target_type) {
  const std::string strategy = row.value("strategy", "");
  if (target_type.empty() || (strategy != "direct" && strategy != "as_jsonb")) return;
  row["target_type"] = adapters::mongo::TargetTypeName(target_type, row.value("pg_type", ""));
}

}  // namespace

void ProjectsHandler::Analyze(Request& req, Response& res) {
  auto project = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  if (project->source_config.type == "mongodb") return AnalyzeMongo(req, res, *project);

  const Context& ctx = req.ctx();
  auto source = registry::NewSource(project->source_config.type);
  if (!source) return writeError(res, source.error());
  if (auto r = (*source)->Connect(ctx, project->source_config); !r)
    return writeError(res, ErrorKind::kUnavailable, "connect source: " + r.error().message());
  auto target = registry::NewTarget(project->target_config.type);
  if (!target) {
    (void)(*source)->Close();
    return writeError(res, target.error());
  }
  if (auto r = (*target)->Connect(ctx, project->target_config); !r) {
    (void)(*source)->Close();
    return writeError(res, ErrorKind::kUnavailable, "connect target: " + r.error().message());
  }
  auto analysis =
      analyzer::Analyzer().Analyze(ctx, **source, **target, project->source_config.type, project->target_config.type);
  (void)(*target)->Close();
  (void)(*source)->Close();
  if (!analysis) return writeError(res, ErrorKind::kInternal, analysis.error().message());
  analysis->SourceType = project->source_config.type;
  analysis->TargetType = project->target_config.type;
  int64_t issues = 0;
  for (const auto& t : analysis->Tables) issues += static_cast<int64_t>(t.Issues.size());
  log_.Info("project.analyzed", {{"project_id", project->id},
                                 {"tables", static_cast<int64_t>(analysis->Tables.size())},
                                 {"compatible", analysis->Compatible},
                                 {"issues", issues}});
  writeJSON(res, 200, analyzer::ToJSON(*analysis));
}

void ProjectsHandler::AnalyzeMongo(Request& req, Response& res, const adapters::Project& project) {
  const AnalyzeBody body = readAnalyzeBody(req.body);
  const Context& ctx = req.ctx();
  auto created = analyzer::mongo::Sampler::New(ctx, project.source_config.dsn, body.opts);
  if (!created) return writeError(res, ErrorKind::kUnavailable, "connect to MongoDB: " + created.error().message());
  std::shared_ptr<analyzer::mongo::Sampler> sampler = std::move(*created);
  auto collections = sampler->ListSampleableCollections(ctx);
  if (!collections) {
    (void)sampler->Close(ctx);
    return writeError(res, ErrorKind::kInternal, "list collections: " + collections.error().message());
  }

  res.status = 200;
  res.SetHeader("Content-Type", "application/x-ndjson");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.stream = [db = db_, log = log_, sampler, collections = std::move(*collections), project_id = project.id,
                target = project.target_config.type, ai = body.ai, hook = analysis_hook_,
                client = ctx](const StreamWriter& write) {
    // Not the request's context: a client that leaves stops reading the
    // lines, not the analysis (write failures are not acted on).
    const Context& work = Request::StoreCtx();
    int64_t total_fields = 0;
    auto finish = [&](StreamResult r) {
      (void)sampler->Close(work);
      return r;
    };
    for (const auto& collection : collections) {
      if (hook) hook(collection, client);
      auto sample = sampler->SampleCollectionWithProgress(
          work, collection, [&](const std::string& c, int64_t scanned, int64_t target_size) {
            write(streamLine({{"collection", c}, {"scanned", scanned}, {"target", target_size}, {"type", "progress"}}));
          });
      if (!sample) {
        log.Warn("mongo.analyze: sample failed", {{"collection", collection}, {"error", sample.error().message()}});
        write(streamLine({{"collection", collection},
                          {"type", "collection"},
                          {"warnings", Json::array({"sampling failed: " + sample.error().message()})}}));
        continue;
      }
      auto stored = db->GetPlan(work, project_id, collection);
      if (!stored) {
        write(streamLine({{"error", "save plan for " + collection + ": " + stored.error().message()}, {"type", "error"}}));
        return finish(StreamResult::kDone);
      }
      auto schema = analyzer::mongo::InferSchema(*sample, project_id, {.target_type = target, .stored = *stored});
      if (ai) analyzer::mongo::ApplyAnnotations(schema, {});
      std::vector<adapters::SchemaPlanRow> rows;
      rows.reserve(schema.fields.size());
      std::set<std::string> named(schema.unplanned.begin(), schema.unplanned.end());
      for (const auto& f : schema.fields) {
        rows.push_back(f.plan_row);
        named.insert(f.plan_row.field_name);
      }
      if (auto r = db->SaveCollectionPlan(work, project_id, collection, rows, schema.unplanned); !r) {
        write(streamLine({{"error", "save plan for " + collection + ": " + r.error().message()}, {"type", "error"}}));
        return finish(StreamResult::kDone);
      }
      int64_t unseen = 0;
      for (const auto& r : *stored) unseen += named.contains(r.field_name) ? 0 : 1;
      if (unseen > 0)
        schema.warnings.push_back(fmt::format(
            "{} field(s) of the stored plan were not seen in this sample: their rows stay, marked unseen", unseen));
      total_fields += static_cast<int64_t>(rows.size());
      Json line = analyzer::mongo::ToJSON(schema);
      for (auto& f : line["fields"]) addTargetType(f["plan_row"], target);
      write(streamLine({{"collection", collection}, {"schema", std::move(line)}, {"type", "collection"}}));
    }
    log.Info("project.mongo.analyzed", {{"project_id", project_id},
                                        {"collections", static_cast<int64_t>(collections.size())},
                                        {"fields", total_fields}});
    write(streamLine({{"total_collections", static_cast<int64_t>(collections.size())},
                      {"total_fields", total_fields},
                      {"type", "done"}}));
    return finish(StreamResult::kDone);
  };
}

void ProjectsHandler::GetSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  const std::string id = req.Param("id");
  auto collections = db_->ListPlanCollections(ctx, id);
  if (!collections) return writeError(res, ErrorKind::kInternal, collections.error().message());
  auto project = db_->GetProject(ctx, id);
  const std::string target = project ? project->target_config.type : "";
  Json out = Json::object();
  for (const auto& c : *collections) {
    auto rows = db_->GetPlan(ctx, id, c);
    if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
    Json list = adapters::ToJSONList(*rows);
    for (auto& row : list) addTargetType(row, target);
    out[c] = std::move(list);
  }
  writeJSON(res, 200, out);
}

void ProjectsHandler::OverrideSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  const std::string id = req.Param("id");
  auto overrides = readOverrides(req.body);
  if (!overrides) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + overrides.error().message());
  auto project = db_->GetProject(ctx, id);
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  // Every override is checked, and the plans they leave, before any is
  // applied, so a rejected request changes nothing.
  for (const auto& o : *overrides) {
    if (o.collection.empty() || o.field_name.empty())
      return writeError(res, ErrorKind::kInvalid, "collection and field_name are required");
    if (!o.strategy.empty() && !adapters::mongo::IsStrategy(o.strategy))
      return writeError(res, ErrorKind::kInvalid, "invalid strategy: " + o.strategy);
    if (!o.pg_type.empty() && !adapters::mongo::KnownPlanType(o.pg_type))
      return writeError(res, ErrorKind::kInvalid,
                        fmt::format("invalid type: {} (neither a known type nor a strategy: direct, as_jsonb, "
                                    "flatten, child_table, skip)",
                                    Quote(o.pg_type)));
  }
  std::map<std::string, std::vector<adapters::SchemaPlanRow>> plans;  // by collection, as the overrides leave them
  std::map<std::string, std::set<size_t>> changed;                     // rows to write, by collection
  for (const auto& o : *overrides) {
    auto [entry, fresh] = plans.try_emplace(o.collection);
    if (fresh) {
      auto rows = db_->GetPlan(ctx, id, o.collection);
      if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
      entry->second = std::move(*rows);
    }
    auto& rows = entry->second;
    if (rows.empty()) return writeError(res, ErrorKind::kInvalid, fmt::format("unknown collection {}: it has no plan", Quote(o.collection)));
    const bool pattern = o.field_name.find('*') != std::string::npos;
    size_t matched = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      adapters::SchemaPlanRow& r = rows[i];
      if (pattern ? !adapters::mongo::PathMatches(o.field_name, r.field_name) : r.field_name != o.field_name) continue;
      ++matched;
      if (!o.pg_column.empty()) r.pg_column = o.pg_column;
      if (!o.pg_type.empty()) r.pg_type = o.pg_type;
      if (!o.strategy.empty()) r.strategy = o.strategy;
      if (o.is_pk) r.is_pk = *o.is_pk;
      if (o.nullable) r.nullable = *o.nullable;
      changed[o.collection].insert(i);
    }
    if (matched == 0)
      return writeError(res, ErrorKind::kInvalid,
                        fmt::format("unknown field {} of collection {}", Quote(o.field_name), Quote(o.collection)));
  }
  for (const auto& [collection, _] : changed) {
    if (auto r = adapters::mongo::ValidatePlan(collection, plans[collection], project->target_config.type); !r)
      return writeError(res, ErrorKind::kInvalid, fmt::format("collection {}: {}", Quote(collection), r.error().message()));
  }
  for (const auto& [collection, rows] : changed) {
    for (size_t i : rows) {
      const adapters::SchemaPlanRow& r = plans[collection][i];
      if (auto w = db_->OverridePlan(ctx, id, collection, r.field_name, r); !w)
        return writeError(res, ErrorKind::kInternal, w.error().message());
    }
  }
  log_.Info("project.schema_plan.overridden",
            {{"project_id", id}, {"overrides", static_cast<int64_t>(overrides->size())}});
  writeEmpty(res, 204);
}

void ProjectsHandler::ExportSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  auto project = db_->GetProject(ctx, req.Param("id"));
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  auto rows = db_->GetPlanForProject(ctx, project->id);
  if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
  writeJSON(res, 200, adapters::ToPlanFile(project->source_config.type, *rows));
}

void ProjectsHandler::ImportSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  auto project = db_->GetProject(ctx, req.Param("id"));
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  auto parsed = json::Parse(req.body);
  if (!parsed) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + parsed.error().message());
  auto file = adapters::FromPlanFile(*parsed);
  if (!file) return writeError(res, ErrorKind::kInvalid, "invalid plan file: " + file.error().message());
  if (file->source_type != project->source_config.type)
    return writeError(res, ErrorKind::kInvalid,
                      fmt::format("the plan is for a {} source, and this project's source is {}",
                                  Quote(file->source_type), Quote(project->source_config.type)));
  if (!file->targets.empty())
    return writeError(res, ErrorKind::kInvalid,
                      fmt::format("table {}: the tables of a MongoDB plan keep their names on the target",
                                  Quote(file->targets.begin()->first)));
  std::map<std::string, std::vector<adapters::SchemaPlanRow>> by_collection;
  for (auto& r : file->rows) {
    r.project_id = project->id;
    by_collection[r.collection].push_back(r);
  }
  for (const auto& [collection, rows] : by_collection) {
    if (auto r = adapters::mongo::ValidatePlan(collection, rows, project->target_config.type); !r)
      return writeError(res, ErrorKind::kInvalid, fmt::format("collection {}: {}", Quote(collection), r.error().message()));
  }
  if (auto r = db_->ReplacePlans(ctx, project->id, file->rows); !r) return writeError(res, ErrorKind::kInternal, r.error().message());
  log_.Info("project.schema_plan.imported", {{"project_id", project->id},
                                              {"collections", static_cast<int64_t>(by_collection.size())},
                                              {"fields", static_cast<int64_t>(file->rows.size())}});
  writeJSON(res, 200,
            {{"collections", static_cast<int64_t>(by_collection.size())}, {"fields", static_cast<int64_t>(file->rows.size())}});
}

void ProjectsHandler::DeleteSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  const std::string id = req.Param("id");
  auto given = req.query.find("collection");
  const std::string collection(given == req.query.end() ? std::string_view() : TrimSpace(given->second));
  auto r = collection.empty() ? db_->DeleteAllPlans(ctx, id) : db_->DeletePlan(ctx, id, collection);
  if (!r) return writeError(res, ErrorKind::kInternal, r.error().message());
  log_.Info("project.schema_plan.deleted", {{"project_id", id}, {"collection", collection}});
  writeEmpty(res, 204);
}

}  // namespace tavrin::api
