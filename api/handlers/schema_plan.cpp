// Analysis of a project's source against its target, and the stored MongoDB
// schema plan: show, override, delete.
//
// A relational analysis answers one JSON document. A MongoDB analysis streams
// newline-delimited JSON while it samples each collection, infers its plan and
// saves it; failures before the first line are ordinary HTTP errors, later ones
// travel inside the stream. A collection whose sampling fails becomes a warning
// line and the analysis goes on with the next one.
#include <memory>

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
  return json::Dump(obj) + "\n";
}

// The body of a MongoDB analysis; a missing or malformed body means defaults.
struct AnalyzeBody {
  analyzer::mongo::SamplerOptions opts;
  bool ai = false;
};

AnalyzeBody readAnalyzeBody(const std::string& body) {
  AnalyzeBody out;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json& j = *parsed;
  if (auto it = j.find("sample_size"); it != j.end() && it->is_number())
    out.opts.SampleSize = static_cast<int>(it->get<double>());
  if (auto it = j.find("sample_pct"); it != j.end() && it->is_number()) out.opts.SamplePct = it->get<double>();
  if (auto it = j.find("sample_threshold"); it != j.end() && it->is_number())
    out.opts.Threshold = static_cast<int64_t>(it->get<double>());
  if (auto it = j.find("ai"); it != j.end() && it->is_boolean()) out.ai = it->get<bool>();
  return out;
}

const char* const kStrategies[] = {"direct", "as_jsonb", "flatten", "skip"};

struct Override {
  std::string collection, field_name, pg_column, pg_type, strategy;
  std::optional<bool> is_pk, nullable;
};

// Reads the PUT body: a list of override objects with members of the right types.
Result<std::vector<Override>> readOverrides(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return Fail("cannot read {} into a list of overrides", parsed->type_name());
  std::vector<Override> out;
  for (const Json& item : *parsed) {
    if (!item.is_object()) return Fail("cannot read {} into an override", item.type_name());
    Override o;
    for (auto [key, target] : {std::pair{"collection", &o.collection}, {"field_name", &o.field_name},
                               {"pg_column", &o.pg_column}, {"pg_type", &o.pg_type}, {"strategy", &o.strategy}}) {
      auto it = item.find(key);
      if (it == item.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail("cannot read {} into field {} of type string", it->type_name(), key);
      *target = it->get<std::string>();
    }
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

}  // namespace

void ProjectsHandler::Analyze(Request& req, Response& res) {
  auto project = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!project) return writeError(res, ErrorKind::kNotFound, "project not found");
  if (project->source_config.type == "mongodb") return AnalyzeMongo(req, res, project->id, project->source_config.dsn);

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

void ProjectsHandler::AnalyzeMongo(Request& req, Response& res, const std::string& project_id, const std::string& dsn) {
  const AnalyzeBody body = readAnalyzeBody(req.body);
  const Context& ctx = req.ctx();
  auto created = analyzer::mongo::Sampler::New(ctx, dsn, body.opts);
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
  res.stream = [db = db_, log = log_, sampler, collections = std::move(*collections), project_id, ai = body.ai,
                ctx](const StreamWriter& write) {
    // Write failures are not acted on: a client that leaves cancels ctx, which
    // ends the sampling at its next step.
    int64_t total_fields = 0;
    auto finish = [&](StreamResult r) {
      (void)sampler->Close(ctx);
      return r;
    };
    for (const auto& collection : collections) {
      auto sample = sampler->SampleCollectionWithProgress(
          ctx, collection, [&](const std::string& c, int64_t scanned, int64_t target) {
            write(streamLine({{"collection", c}, {"scanned", scanned}, {"target", target}, {"type", "progress"}}));
          });
      if (!sample) {
        log.Warn("mongo.analyze: sample failed", {{"collection", collection}, {"error", sample.error().message()}});
        write(streamLine({{"collection", collection},
                          {"type", "collection"},
                          {"warnings", Json::array({"sampling failed: " + sample.error().message()})}}));
        continue;
      }
      auto schema = analyzer::mongo::InferSchema(*sample, project_id);
      if (ai) analyzer::mongo::ApplyAnnotations(schema, {});
      std::vector<adapters::SchemaPlanRow> rows;
      rows.reserve(schema.fields.size());
      for (const auto& f : schema.fields) rows.push_back(f.plan_row);
      if (auto r = db->SavePlan(ctx, rows); !r) {
        write(streamLine({{"error", "save plan for " + collection + ": " + r.error().message()}, {"type", "error"}}));
        return finish(StreamResult::kDone);
      }
      total_fields += static_cast<int64_t>(rows.size());
      write(streamLine({{"collection", collection}, {"schema", analyzer::mongo::ToJSON(schema)}, {"type", "collection"}}));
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
  Json out = Json::object();
  for (const auto& c : *collections) {
    auto rows = db_->GetPlan(ctx, id, c);
    if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
    out[c] = adapters::ToJSONList(*rows);
  }
  writeJSON(res, 200, out);
}

void ProjectsHandler::OverrideSchemaPlan(Request& req, Response& res) {
  const Context& ctx = Request::StoreCtx();
  const std::string id = req.Param("id");
  auto overrides = readOverrides(req.body);
  if (!overrides) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + overrides.error().message());
  // Every override is checked before any is applied, so a rejected request
  // changes nothing.
  for (const auto& o : *overrides) {
    if (o.collection.empty() || o.field_name.empty())
      return writeError(res, ErrorKind::kInvalid, "collection and field_name are required");
    if (!o.strategy.empty() && std::find(std::begin(kStrategies), std::end(kStrategies), o.strategy) == std::end(kStrategies))
      return writeError(res, ErrorKind::kInvalid, "invalid strategy: " + o.strategy);
  }
  for (const auto& o : *overrides) {
    auto rows = db_->GetPlan(ctx, id, o.collection);
    if (!rows) return writeError(res, ErrorKind::kInternal, rows.error().message());
    auto stored = std::find_if(rows->begin(), rows->end(),
                               [&](const adapters::SchemaPlanRow& r) { return r.field_name == o.field_name; });
    if (stored == rows->end()) continue;
    adapters::SchemaPlanRow updated = *stored;
    if (!o.pg_column.empty()) updated.pg_column = o.pg_column;
    if (!o.pg_type.empty()) updated.pg_type = o.pg_type;
    if (!o.strategy.empty()) updated.strategy = o.strategy;
    if (o.is_pk) updated.is_pk = *o.is_pk;
    if (o.nullable) updated.nullable = *o.nullable;
    if (auto r = db_->OverridePlan(ctx, id, o.collection, o.field_name, updated); !r)
      return writeError(res, ErrorKind::kInternal, r.error().message());
  }
  log_.Info("project.schema_plan.overridden",
            {{"project_id", id}, {"overrides", static_cast<int64_t>(overrides->size())}});
  writeEmpty(res, 204);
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
