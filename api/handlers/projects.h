// Project endpoints, preflight and the support bundle. Every project that
// leaves the service carries its connection records masked (registry/connection_string.h); the
// stored project keeps the real values. Handlers keep no state of their own.
#pragma once

#include <functional>
#include <string>

#include "api/http.h"
#include "core/log.h"
#include "state/metadb.h"

namespace tavrin::api {

class ProjectsHandler {
 public:
  ProjectsHandler(state::MetaDB* db, Logger log) : db_(db), log_(std::move(log)) {}

  void CreateProject(Request& req, Response& res);   // POST /api/v1/projects
  void ListProjects(Request& req, Response& res);    // GET /api/v1/projects
  void GetProject(Request& req, Response& res);      // GET /api/v1/projects/{id}
  // PATCH /api/v1/projects/{id}: changes the keys the body holds. A connection
  // record replaces the stored one, except that a password given as "***" and
  // a DSN given as the masked form the service showed keep the stored values.
  void UpdateProject(Request& req, Response& res);
  // GET /api/v1/projects/{id}/tables: the source's tables, for choosing some.
  void SourceTables(Request& req, Response& res);
  void DeleteProject(Request& req, Response& res);   // DELETE /api/v1/projects/{id}
  void Preflight(Request& req, Response& res);       // POST /api/v1/projects/{id}/preflight
  void SupportBundle(Request& req, Response& res);   // GET /api/v1/projects/{id}/support-bundle
  // POST /api/v1/projects/{id}/analyze: the relational analysis, or for a
  // MongoDB source the streamed sampling and inference (AnalyzeMongo).
  void Analyze(Request& req, Response& res);
  void AnalyzeMongo(Request& req, Response& res, const adapters::Project& project);
  void GetSchemaPlan(Request& req, Response& res);       // GET /api/v1/projects/{id}/schema-plan
  void OverrideSchemaPlan(Request& req, Response& res);  // PUT /api/v1/projects/{id}/schema-plan
  void DeleteSchemaPlan(Request& req, Response& res);    // DELETE /api/v1/projects/{id}/schema-plan?collection=
  void ExportSchemaPlan(Request& req, Response& res);    // GET /api/v1/projects/{id}/schema-plan/export
  void ImportSchemaPlan(Request& req, Response& res);    // POST /api/v1/projects/{id}/schema-plan/import

  // Called by DeleteProject before the store delete: cancels the project's
  // running migrations and returns once they have ended.
  void SetRunStopper(std::function<void(const std::string& project_id)> stop) { stop_runs_ = std::move(stop); }

  // For tests: called in a streamed MongoDB analysis before each collection
  // is sampled, with the context of the client's request (cancelled once the
  // client has gone). Set before serving.
  using AnalysisHook = std::function<void(const std::string& collection, const Context& client)>;
  void SetAnalysisHook(AnalysisHook hook) { analysis_hook_ = std::move(hook); }

 private:
  state::MetaDB* db_;
  Logger log_;
  std::function<void(const std::string&)> stop_runs_;
  AnalysisHook analysis_hook_;
};

}  // namespace tavrin::api
