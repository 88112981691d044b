#include "api/handlers/support_bundle.h"

#include <sys/utsname.h>

#include <memory>

#include "adapters/records_json.h"
#include "api/handlers/projects.h"
#include "api/handlers/redact.h"
#include "core/secrets.h"
#include "registry/connection_string.h"
#include "core/json.h"
#include "core/strings.h"
#include "registry/registry.h"

namespace tavrin::api {

using adapters::ConnectionConfig;
using adapters::Project;
using json::Json;

namespace {

constexpr const char* kVersion = "0.5.0";

// Scrubs every message it is given, so store errors can be passed in directly. Callers reporting a
// connection or query failure first run ScrubConnection, which works with the values of that very
// connection.
Json errorDoc(const std::string& message) {
  Json j = Json::object();
  j["error"] = ScrubSecrets(message);
  return j;
}

// Operating system and architecture in the short lower-case forms ("linux", "amd64").
std::pair<std::string, std::string> platform() {
  utsname u{};
  if (uname(&u) != 0) return {"unknown", "unknown"};
  std::string arch = u.machine;
  // For example, "Linux" on "x86_64" becomes linux and amd64; a machine name without a rule here,
  // such as "riscv64", is passed on unchanged.
  if (arch == "x86_64") arch = "amd64";
  else if (arch == "aarch64") arch = "arm64";
  else if (arch == "i686" || arch == "i386") arch = "386";
  return {ToLower(u.sysname), arch};
}

Json systemDoc() {
  auto [os, arch] = platform();
  Json j = Json::object();
  j["tavrin_version"] = kVersion;
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its own macro must be tested first or it would be reported
  // as g++.
  j["toolchain_version"] = std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  j["toolchain_version"] = std::string("g++ ") + __VERSION__;
#else
  j["toolchain_version"] = "unknown";
#endif
  j["os"] = os;
  j["arch"] = arch;
  j["generated_at"] = FormatRFC3339Seconds(Now());
  return j;
}

// The project's two connection records, each with its string read once for
// every document that masks or scrubs it.
struct Connections {
  registry::Connection source, target;
};

Json projectDoc(const Project& p, const Connections& conns) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["description"] = p.description;
  j["created_at"] = FormatRFC3339(p.created_at);
  j["source_config"] = adapters::ToJSON(conns.source.Masked());
  j["target_config"] = adapters::ToJSON(conns.target.Masked());
  j["transfer_config"] = adapters::ToJSON(p.transfer_config);
  return j;
}

// A fresh adapter of either side, connected; the caller closes it.
template <class Adapter>
Result<std::unique_ptr<Adapter>> makeAdapter(const std::string& type) {
  // The two factories return different adapter types, so the choice must be made at compile time:
  // with a plain `if`, the branch not taken would fail to compile.
  if constexpr (std::is_same_v<Adapter, adapters::SourceAdapter>) return registry::NewSource(type);
  else return registry::NewTarget(type);
}

// On success the caller owns the connected adapter and has to close it. Errors come back as the
// adapter worded them, so the caller also has to scrub them before use.
template <class Adapter>
Result<std::unique_ptr<Adapter>> connectAdapter(const Context& ctx, const ConnectionConfig& config) {
  auto made = makeAdapter<Adapter>(config.type);
  if (!made) return Unexpected(made.error());
  if (auto r = (*made)->Connect(ctx, config); !r) return Unexpected(r.error());
  return std::move(*made);
}

template <class Adapter>
Json collectDatabaseInfo(const Context& ctx, const registry::Connection& conn) {
  auto adapter = connectAdapter<Adapter>(ctx, conn.config());
  if (!adapter) return errorDoc(conn.Scrub(adapter.error().message()));
  auto info = (*adapter)->GetInfo(ctx);
  (void)(*adapter)->Close();
  if (!info) return errorDoc(conn.Scrub(info.error().message()));
  return adapters::ToSummaryJSON(*info);
}

template <class Adapter>
Json collectSchemas(const Context& ctx, const registry::Connection& conn) {
  auto adapter = connectAdapter<Adapter>(ctx, conn.config());
  if (!adapter) return errorDoc(conn.Scrub(adapter.error().message()));
  auto tables = (*adapter)->ListTables(ctx);
  (void)(*adapter)->Close();
  if (!tables) return errorDoc(conn.Scrub(tables.error().message()));
  return adapters::ToJSONList(*tables);
}

Json collectMongoSchemas(const Context& ctx, state::MetaDB* db, const Project& p, const registry::Connection& conn) {
  auto plan = db->GetPlanForProject(ctx, p.id);
  if (!plan) return errorDoc("load schema plan: " + plan.error().message());
  if (plan->empty()) return errorDoc("no schema plan found — run 'project analyze' first");
  auto adapter = connectAdapter<adapters::SourceAdapter>(ctx, conn.config());
  if (!adapter) return errorDoc(conn.Scrub(adapter.error().message()));
  if (auto* acceptor = (*adapter)->Capabilities().plan) {
    if (auto r = acceptor->SetPlan(*plan); !r) {
      (void)(*adapter)->Close();
      return errorDoc("set plan: " + r.error().message());
    }
  }
  auto tables = (*adapter)->ListTables(ctx);
  (void)(*adapter)->Close();
  if (!tables) return errorDoc(conn.Scrub(tables.error().message()));
  return adapters::ToJSONList(*tables);
}

// One side of the permission check: the probe record, null when the adapter
// gave none, or an error document. The adapter stays open in `keep`.
template <class Adapter>
Json preflightSide(const Context& ctx, const registry::Connection& conn, std::unique_ptr<Adapter>& keep) {
  auto made = makeAdapter<Adapter>(conn.config().type);
  if (!made) return errorDoc(made.error().message());
  if (auto r = (*made)->Connect(ctx, conn.config()); !r)
    return errorDoc(conn.Scrub(friendlyConnectError(r.error().message())));
  keep = std::move(*made);
  auto check = keep->CheckPermissions(ctx);
  if (!check) return Json(nullptr);
  for (auto& e : check->errors) e = conn.Scrub(std::move(e));
  return adapters::ToJSON(*check);
}

Json preflightDoc(const Context& ctx, const Connections& conns) {
  std::unique_ptr<adapters::SourceAdapter> source;
  std::unique_ptr<adapters::TargetAdapter> target;
  Json j = Json::object();
  j["source"] = preflightSide(ctx, conns.source, source);
  j["target"] = preflightSide(ctx, conns.target, target);
  if (target) (void)target->Close();
  if (source) (void)source->Close();
  return j;
}

// The migration history, and the id of the newest migration ("" when none or
// when the list could not be read).
Json migrationsDoc(const Context& ctx, state::MetaDB* db, const Project& p, std::string* newest) {
  auto list = db->ListMigrations(ctx, p.id);
  if (!list) return errorDoc(list.error().message());
  if (list->empty()) return Json(nullptr);
  *newest = list->front().id;
  Json out = Json::array();
  for (auto m : *list) {
    m.error = ScrubSecrets(std::move(m.error));
    Json j = adapters::ToHistoryJSON(m);
    auto tables = db->GetTableProgress(ctx, m.id);
    j["tables"] = tables ? adapters::ToJSONList(*tables) : Json(nullptr);
    auto checked = db->GetVerifications(ctx, m.id);
    j["verification"] = checked ? adapters::ToJSONList(*checked) : Json(nullptr);
    auto warnings = db->GetMigrationWarnings(ctx, m.id);
    j["schema_warnings"] = warnings ? Json(*warnings) : Json(nullptr);
    auto snapshots = db->GetRunSnapshots(ctx, m.id);
    j["snapshots"] = snapshots ? adapters::ToJSONList(*snapshots) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Covers the newest migration alone. An empty id means there is none to ask for and gives an empty
// list without a store call.
Json checkpointsDoc(const Context& ctx, state::MetaDB* db, const std::string& newest) {
  if (newest.empty()) return Json::array();
  auto list = db->ListCheckpoints(ctx, newest);
  if (!list) return errorDoc(list.error().message());
  return adapters::ToJSONList(*list);
}

// Lists the rows of all collections in one flat array, unlike the schema plan endpoint, which
// groups them by collection.
Json schemaPlanDoc(const Context& ctx, state::MetaDB* db, const Project& p) {
  auto plan = db->GetPlanForProject(ctx, p.id);
  if (!plan) return errorDoc(plan.error().message());
  Json out = Json::array();
  for (const auto& row : *plan) out.push_back(adapters::ToJSON(row));
  return out;
}

// Writes one document; a failed write is left alone (the answer is under way,
// and a gone client makes every later write fail as well).
void writeTarJSON(TarGzWriter& tw, const std::string& name, const Json& value) {
  std::string text;
  // Serialising may throw; the exception must not leave the stream callback, so the entry is still
  // added under its name with the reason as its text.
  try {
    text = json::Dump(value, 2);
  } catch (const std::exception& e) {
    text = "{\"error\": \"marshal failed: " + std::string(e.what()) + "\"}";
  }
  (void)tw.Add(name, text, Now());
}

}  // namespace

void ProjectsHandler::SupportBundle(Request& req, Response& res) {
  auto loaded = db_->GetProject(Request::StoreCtx(), req.Param("id"));
  if (!loaded) return writeError(res, ErrorKind::kNotFound, "project not found");
  const std::string file = bundleFileName(loaded->name, Now());
  res.SetHeader("Content-Type", "application/gzip");
  res.SetHeader("Content-Disposition", "attachment; filename=" + Quote(file));
  res.stream = [db = db_, log = log_, p = std::move(*loaded), ctx = req.ctx()](const StreamWriter& write) {
    TarGzWriter tw(write);
    if (!tw.Open()) return StreamResult::kAborted;
    const bool mongo = p.source_config.type == "mongodb";
    const Connections conns{registry::Connection(p.source_config), registry::Connection(p.target_config)};
    std::string newest;
    writeTarJSON(tw, "system.json", systemDoc());
    writeTarJSON(tw, "project.json", projectDoc(p, conns));
    writeTarJSON(tw, "source_info.json", collectDatabaseInfo<adapters::SourceAdapter>(ctx, conns.source));
    writeTarJSON(tw, "target_info.json", collectDatabaseInfo<adapters::TargetAdapter>(ctx, conns.target));
    writeTarJSON(tw, "preflight.json", preflightDoc(ctx, conns));
    writeTarJSON(tw, "migrations.json", migrationsDoc(ctx, db, p, &newest));
    writeTarJSON(tw, "checkpoints.json", checkpointsDoc(ctx, db, newest));
    writeTarJSON(tw, "source_schema.json", mongo ? collectMongoSchemas(ctx, db, p, conns.source)
                                                 : collectSchemas<adapters::SourceAdapter>(ctx, conns.source));
    writeTarJSON(tw, "target_schema.json", collectSchemas<adapters::TargetAdapter>(ctx, conns.target));
    if (mongo) writeTarJSON(tw, "schema_plan.json", schemaPlanDoc(ctx, db, p));
    const bool closed = tw.Close().has_value();
    log.Info("support_bundle.generated", {{"project_id", p.id}, {"project_name", p.name}});
    return closed && tw.ok() ? StreamResult::kDone : StreamResult::kAborted;
  };
}

}  // namespace tavrin::api
