#include "api/handlers/projects.h"

#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "adapters/records_json.h"
#include "adapters/table_names.h"
#include "adapters/types.h"
#include "api/handlers/redact.h"
#include "api/handlers/validate.h"
#include "core/json.h"
#include "core/secrets.h"
#include "core/uuid.h"
#include "registry/connection_string.h"
#include "registry/registry.h"

namespace tavrin::api {

using adapters::ConnectionConfig;
using adapters::DatabaseInfo;
using adapters::PermissionCheck;
using adapters::Project;
using json::Json;

namespace {

// Reads the body of a project creation. Unknown keys are ignored; a value of
// the wrong JSON type is an error like a malformed body.
Result<Project> decodeProjectBody(const std::string& body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Unexpected(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(ErrorKind::kInvalid, "expected a JSON object, got {}", j.type_name());
  Project p;
  if (auto r = json::Get(j, "name", p.name); !r) return Unexpected(r.error());
  if (auto r = json::Get(j, "description", p.description); !r) return Unexpected(r.error());
  struct Part {
    const char* key;
    ConnectionConfig* out;
  };
  for (const Part& part : {Part{"source_config", &p.source_config}, Part{"target_config", &p.target_config}}) {
    auto it = j.find(part.key);
    if (it == j.end() || it->is_null()) continue;
    if (auto r = adapters::FromJSON(*it, *part.out); !r) return Wrap(r.error(), "{}", part.key);
  }
  if (auto it = j.find("transfer_config"); it != j.end() && !it->is_null()) {
    if (auto r = adapters::FromJSON(*it, p.transfer_config); !r) return Wrap(r.error(), "transfer_config");
  }
  return p;
}

// Wraps one message as a probe record, so a side that could not even connect is judged like one
// whose permission probe found errors: a non-empty error list makes the status "failed".
PermissionCheck failedCheck(std::string error) {
  PermissionCheck c;
  c.errors.push_back(std::move(error));
  return c;
}

// One side of a preflight: the probe record (absent when the adapter gave none),
// the description (absent likewise), and the connected adapter to close later.
template <class Adapter>
struct SideResult {
  std::optional<PermissionCheck> check;
  std::optional<DatabaseInfo> info;
  // Set only after a successful connect; null tells Preflight that there is nothing to list or
  // close on this side.
  std::unique_ptr<Adapter> adapter;
};

template <class Adapter, class Factory>
SideResult<Adapter> probeSide(const Context& ctx, const Logger& log, const char* side, const registry::Connection& conn,
                              Factory make) {
  const ConnectionConfig& config = conn.config();
  SideResult<Adapter> out;
  log.Debug("preflight.probe", {{"side", side}, {"type", config.type}, {"host", config.host}});
  auto made = make(config.type);
  if (!made) {
    out.check = failedCheck("unsupported adapter: " + made.error().message());
    return out;
  }
  std::unique_ptr<Adapter> adapter = std::move(*made);
  if (auto r = adapter->Connect(ctx, config); !r) {
    log.Debug("preflight.connect_failed", {{"side", side}, {"error", r.error().message()}});
    out.check = failedCheck(conn.Scrub(friendlyConnectError(r.error().message())));
    return out;
  }
  if (auto check = adapter->CheckPermissions(ctx)) {
    out.check = std::move(*check);
    for (auto& e : out.check->errors) e = conn.Scrub(std::move(e));
  }
  if (auto info = adapter->GetInfo(ctx)) out.info = std::move(*info);
  out.adapter = std::move(adapter);
  return out;
}

// What a run of the project would read its source as (see
// adapters::SnapshotSource::PlanSnapshot), with what that means for a copy of
// a source that is written meanwhile.
adapters::RunSnapshot planSnapshot(const Context& ctx, adapters::SourceAdapter& source, const Project& p) {
  adapters::RunSnapshot plan{.engine = p.source_config.type};
  const auto caps = source.Capabilities();
  if (!p.transfer_config.snapshot) {
    plan.notes.push_back(
        "the project reads without a snapshot: each row is read as it is when it is read, so a copy of a source "
        "written meanwhile is not of one instant");
  } else if (!caps.snapshot) {
    plan.notes.push_back(caps.plan ? "a copy reads each document as it is when it is read: documents changed during "
                                     "the copy may be of different moments, and the copy is not of one instant"
                                   : "the source offers no snapshot: each row is read as it is when it is read");
  } else if (auto planned = caps.snapshot->PlanSnapshot(ctx)) {
    plan = std::move(*planned);
    if (plan.engine.empty()) plan.engine = p.source_config.type;
  } else {
    plan.notes.push_back("whether a run can take a snapshot is unknown: " + planned.error().message());
  }
  return plan;
}

}  // namespace

void ProjectsHandler::CreateProject(Request& req, Response& res) {
  auto decoded = decodeProjectBody(req.body);
  if (!decoded) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + decoded.error().message());
  Project p = std::move(*decoded);
  if (p.name.empty()) return writeError(res, ErrorKind::kInvalid, "name is required");
  if (auto r = CheckProjectText(p); !r) return writeError(res, r.error());
  if (auto r = CheckTransferLimits(p.transfer_config); !r)
    return writeError(res, ErrorKind::kInvalid, "transfer_config: " + r.error().message());
  // Each connection string is read once, for everything below.
  registry::Connection source(std::move(p.source_config)), target(std::move(p.target_config));
  for (auto& [key, conn] : {std::pair{"source_config", &source}, {"target_config", &target}}) {
    conn->CompleteFromURL();
    if (auto r = conn->Validate(); !r) return writeError(res, r.error().Wrap(key));
    if (auto r = GuardStateFile(*db_, *conn, key); !r) return writeError(res, r.error());
    if (auto r = CheckSide(*conn, key, conn == &source); !r) return writeError(res, r.error());
  }
  p.source_config = source.config();
  p.target_config = target.config();
  auto id = NewUUID();
  if (!id) return writeError(res, ErrorKind::kInternal, "new project id: " + id.error().message());
  p.id = *id;
  p.created_at = NowUTC();
  registry::RememberSecrets(source);
  registry::RememberSecrets(target);
  if (auto r = db_->CreateProject(Request::StoreCtx(), p); !r) {
    // A project of the same name is the client's to resolve; any other store
    // failure is the service's own.
    const ErrorKind kind = r.error().kind() == ErrorKind::kConflict ? ErrorKind::kConflict : ErrorKind::kInternal;
    return writeError(res, kind, r.error().message());
  }
  log_.Info("project.created", {{"project_id", p.id},
                                {"name", p.name},
                                {"source_type", p.source_config.type},
                                {"target_type", p.target_config.type}});
  Project shown = std::move(p);
  shown.source_config = source.Masked();
  shown.target_config = target.Masked();
  writeJSON(res, 201, adapters::ToJSON(shown));
}

void ProjectsHandler::ListProjects(Request& /*req*/, Response& res) {
  auto projects = db_->ListProjects(Request::StoreCtx());
  if (!projects) return writeError(res, ErrorKind::kInternal, projects.error().message());
  Json list = Json::array();
  for (const auto& p : *projects) list.push_back(adapters::ToJSON(registry::MaskProject(p)));
  writeJSON(res, 200, list);
}

void ProjectsHandler::GetProject(Request& req, Response& res) {
  auto p = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!p) return writeError(res, ErrorKind::kNotFound, "project not found");
  writeJSON(res, 200, adapters::ToJSON(registry::MaskProject(*p)));
}

void ProjectsHandler::UpdateProject(Request& req, Response& res) {
  auto stored = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!stored) return writeError(res, ErrorKind::kNotFound, "project not found");
  auto parsed = json::Parse(req.body);
  if (!parsed) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + parsed.error().message());
  const Json& j = *parsed;
  if (!j.is_object()) return writeError(res, ErrorKind::kInvalid, std::string("invalid JSON: expected a JSON object, got ") + j.type_name());

  Project p = *stored;
  std::vector<std::string> changed;
  for (const auto& [key, out] : {std::pair{"name", &p.name}, {"description", &p.description}}) {
    if (!j.contains(key)) continue;
    if (auto r = json::Get(j, key, *out); !r) return writeError(res, ErrorKind::kInvalid, "invalid JSON: " + r.error().message());
    changed.push_back(key);
  }
  if (p.name.empty()) return writeError(res, ErrorKind::kInvalid, "name is required");
  if (auto r = CheckProjectText(p); !r) return writeError(res, r.error());
  registry::Connection source(p.source_config), target(p.target_config);
  for (auto [key, conn, kept] : {std::tuple{"source_config", &source, &stored->source_config},
                                 {"target_config", &target, &stored->target_config}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    ConnectionConfig c;
    if (auto r = adapters::FromJSON(*it, c); !r)
      return writeError(res, ErrorKind::kInvalid, std::string("invalid JSON: ") + key + ": " + r.error().message());
    // What the service showed of the stored record stands for it.
    const ConnectionConfig shown = registry::Connection(*kept).Masked();
    if (c.password == "***") c.password = kept->password;
    if (!c.dsn.empty() && c.dsn == shown.dsn) c.dsn = kept->dsn;
    *conn = registry::Connection(std::move(c));
    conn->CompleteFromURL();
    if (auto r = conn->Validate(); !r) return writeError(res, r.error().Wrap(key));
    if (auto r = GuardStateFile(*db_, *conn, key); !r) return writeError(res, r.error());
    if (auto r = CheckSide(*conn, key, conn == &source); !r) return writeError(res, r.error());
    changed.push_back(key);
  }
  p.source_config = source.config();
  p.target_config = target.config();
  if (auto it = j.find("transfer_config"); it != j.end() && !it->is_null()) {
    // The keys given change; the others stay as stored.
    if (auto r = adapters::FromJSON(*it, p.transfer_config); !r)
      return writeError(res, ErrorKind::kInvalid, "invalid JSON: transfer_config: " + r.error().message());
    if (auto r = CheckTransferLimits(p.transfer_config); !r)
      return writeError(res, ErrorKind::kInvalid, "transfer_config: " + r.error().message());
    changed.push_back("transfer_config");
  }
  registry::RememberSecrets(source);
  registry::RememberSecrets(target);
  if (auto r = db_->UpdateProject(Request::StoreCtx(), p); !r) {
    const ErrorKind kind = r.error().kind() == ErrorKind::kConflict || r.error().kind() == ErrorKind::kNotFound
                               ? r.error().kind()
                               : ErrorKind::kInternal;
    return writeError(res, kind, r.error().message());
  }
  log_.Info("project.updated", {{"project_id", p.id}, {"name", p.name}, {"changed", changed}});
  Project shown = std::move(p);
  shown.source_config = source.Masked();
  shown.target_config = target.Masked();
  writeJSON(res, 200, adapters::ToJSON(shown));
}

void ProjectsHandler::SourceTables(Request& req, Response& res) {
  auto p = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!p) return writeError(res, ErrorKind::kNotFound, "project not found");
  registry::Connection conn(p->source_config);
  if (auto r = GuardStateFile(*db_, conn, "source_config"); !r) return writeError(res, r.error());
  auto made = registry::NewSource(p->source_config.type);
  if (!made) return writeError(res, ErrorKind::kInvalid, "unsupported adapter: " + made.error().message());
  std::unique_ptr<adapters::SourceAdapter> source = std::move(*made);
  const Context& ctx = req.ctx();
  if (auto r = source->Connect(ctx, p->source_config); !r)
    return writeError(res, ErrorKind::kUnavailable, conn.Scrub(friendlyConnectError(r.error().message())));
  auto closed = [&] { (void)source->Close(); };  // nothing of the answer depends on the close
  // A MongoDB source lists the tables of its plan.
  if (auto* planned = source->Capabilities().plan) {
    auto plan = db_->GetPlanForProject(Request::StoreCtx(), p->id);
    if (!plan || plan->empty()) {
      closed();
      return writeError(res, ErrorKind::kConflict, "no schema plan found — run 'tavrin project analyze' first");
    }
    if (auto r = planned->SetPlan(*plan); !r) {
      closed();
      return writeError(res, ErrorKind::kInternal, "set plan: " + r.error().message());
    }
  }
  auto tables = source->ListTables(ctx);
  closed();
  if (!tables) return writeError(res, ErrorKind::kUnavailable, conn.Scrub("list source tables: " + tables.error().message()));
  Json list = Json::array();
  for (const auto& t : *tables) list.push_back(Json{{"name", t.name}, {"columns", t.columns.size()}});
  writeJSON(res, 200, list);
}

void ProjectsHandler::DeleteProject(Request& req, Response& res) {
  const std::string id = req.Param("id");
  std::string name = id;
  if (auto p = db_->GetProject(Request::StoreCtx(), id)) name = p->name;
  // A run left going would write progress for a project that no longer exists.
  if (stop_runs_) stop_runs_(id);
  if (auto r = db_->DeleteProject(Request::StoreCtx(), id); !r)
    return writeError(res, ErrorKind::kInternal, r.error().message());
  log_.Info("project.deleted", {{"project_id", id}, {"name", name}});
  writeEmpty(res, 204);
}

void ProjectsHandler::Preflight(Request& req, Response& res) {
  auto p = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!p) return writeError(res, ErrorKind::kNotFound, "project not found");
  const registry::Connection source_conn(p->source_config), target_conn(p->target_config);
  for (const auto& [side, conn] : {std::pair{"source_config", &source_conn}, {"target_config", &target_conn}}) {
    if (auto r = GuardStateFile(*db_, *conn, side); !r) return writeError(res, r.error());
  }
  const Context& ctx = req.ctx();
  auto source = probeSide<adapters::SourceAdapter>(ctx, log_, "source", source_conn,
                                                  [](const std::string& t) { return registry::NewSource(t); });
  auto target = probeSide<adapters::TargetAdapter>(ctx, log_, "target", target_conn,
                                                  [](const std::string& t) { return registry::NewTarget(t); });

  auto failed = [](const auto& side) { return !side.check || !side.check->errors.empty(); };
  // A side whose adapter gave no probe record leaves the status alone.
  auto side_failed = [&](const auto& side) { return side.check && failed(side); };
  const std::string status = side_failed(source) || side_failed(target) ? "failed" : "ready";

  Json result = Json::object();
  result["source"] = source.check ? adapters::ToJSON(*source.check) : Json(nullptr);
  result["target"] = target.check ? adapters::ToJSON(*target.check) : Json(nullptr);
  if (source.info) result["source_info"] = adapters::ToJSON(*source.info);
  if (target.info) result["target_info"] = adapters::ToJSON(*target.info);
  result["status"] = status;
  // What the schema translation cannot carry, for every source table at once.
  if (source.adapter && target.adapter) {
    const auto from = adapters::EngineOf(p->source_config.type), to = adapters::EngineOf(p->target_config.type);
    if (from && to) {
      if (auto tables = source.adapter->ListTables(ctx)) {
        Json warnings = Json::array();
        for (const auto& t : *tables)
          for (auto& w : adapters::TranslateTable(t, *from, *to).warnings) warnings.push_back(std::move(w));
        const auto caps = source.adapter->Capabilities();
        if (auto* lister = caps.views; lister && from != to) {
          if (auto views = lister->ListViews(ctx))
            for (const auto& v : *views) warnings.push_back(adapters::ViewNotCarried(v.name));
        }
        if (auto* lister = caps.schema_objects) {
          if (auto objects = lister->ListSchemaObjects(ctx))
            for (const auto& o : *objects)
              if (from != to || o.definition.empty()) warnings.push_back(adapters::ObjectNotCarried(o, from == to));
        }
        result["schema_warnings"] = std::move(warnings);
      }
    }
  }

  if (source.adapter) {
    // A plan: no run has taken it, held it or resumed.
    Json plan = adapters::ToJSON(planSnapshot(ctx, *source.adapter, *p));
    for (const char* key : {"run", "held_seconds", "writers_held_seconds", "resumed"}) plan.erase(key);
    result["snapshot"] = std::move(plan);
  }

  auto error_count = [](const auto& side) { return static_cast<int64_t>(side.check ? side.check->errors.size() : 0); };
  log_.Info("project.preflight", {{"project_id", p->id},
                                  {"status", status},
                                  {"source_errors", error_count(source)},
                                  {"target_errors", error_count(target)}});
  writeJSON(res, 200, result);
  // Target before source, as the adapters were opened the other way round.
  if (target.adapter) (void)target.adapter->Close();
  if (source.adapter) (void)source.adapter->Close();
}

}  // namespace tavrin::api
