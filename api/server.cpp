#include "api/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "api/assets/assets.h"
#include "api/connection_watch.h"
#include "api/handlers/dashboard.h"
#include "api/handlers/health.h"
#include "api/handlers/migrations.h"
#include "api/handlers/projects.h"
#include "api/handlers/validate.h"
#include "api/http.h"
#include "api/middleware/access.h"
#include "api/middleware/logging.h"
#include "api/middleware/recovery.h"
#include "api/routes.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "core/uuid.h"
#include "registry/connection_string.h"

namespace tavrin::api {

namespace {

void answerTooLarge(httplib::Response& hres) {
  hres.status = 413;
  hres.set_content("{\"error\":\"request body too large (at most " + std::to_string(kMaxBodyBytes) + " bytes)\"}\n",
                   "application/json");
}

// Each connection holds a pool thread for its whole life (streams and idle
// keep-alive included), so the pool must be larger than the number of clients
// that poll at once (64 in the load benchmark) plus long requests.
constexpr size_t kHttpThreads = 128;
// Requests per keep-alive connection before the library closes it; the
// library's default (5) would make polling clients reconnect all the time.
constexpr size_t kKeepAliveRequests = 100000;

Request toRequest(const httplib::Request& hreq) {
  Request req;
  req.method = hreq.method;
  req.path = hreq.path;
  req.body = hreq.body;
  for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
  for (const auto& [k, v] : hreq.headers) req.headers.emplace(ToLower(k), v);
  return req;
}

// Hands our response to the library. A streamed body runs inside the library's
// chunked content provider, which must never throw.
void toLibraryResponse(Response& res, const std::shared_ptr<void>& watch, httplib::Response& hres) {
  hres.status = res.status;
  std::string content_type;
  for (const auto& [k, v] : res.headers) {
    if (ToLower(k) == "content-type") content_type = v;
    else hres.set_header(k, v);
  }
  if (res.stream) {
    auto stream = std::make_shared<StreamFunc>(std::move(res.stream));
    auto started = std::make_shared<bool>(false);
    // `watch` keeps the request's connection watched until the stream ends.
    hres.set_chunked_content_provider(content_type, [stream, started, watch](size_t, httplib::DataSink& sink) {
      if (*started) return false;
      *started = true;
      try {
        const StreamWriter write = [&sink](std::string_view chunk) {
          return chunk.empty() || sink.write(chunk.data(), chunk.size());
        };
        if ((*stream)(write) != StreamResult::kDone) return false;
        sink.done();
        return true;
      } catch (...) {
        return false;  // cut the connection: a chunked body has no way to report it
      }
    });
    return;
  }
  if (!res.body.empty() || !content_type.empty()) hres.set_content(res.body, content_type);
}

// ":8080" -> ("0.0.0.0", 8080); "127.0.0.1:9000" -> ("127.0.0.1", 9000).
Result<std::pair<std::string, int>> splitAddr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(ErrorKind::kInvalid, "listen tcp {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int64_t port = 0;
  if (!ParseInt64(addr.substr(colon + 1), port) || port < 0 || port > 65535)
    return Fail(ErrorKind::kInvalid, "listen tcp {}: invalid port", addr);
  return std::pair{host, static_cast<int>(port)};
}

}  // namespace

struct Server::Impl {
  Impl(state::MetaDB* db_in, Logger log_in, std::string token)
      : db(db_in),
        log(Logger(NewScrubbingHandler(log_in.handler()))),
        projects(db, log),
        migrations(db, table, tasks, log) {
    access.token = std::move(token);
    projects.SetRunStopper([this](const std::string& project_id) { migrations.StopProjectRuns(project_id); });
    chain = Logging(log, Recovery(log, Access(&access, [this](Request& req, Response& res) { router.Serve(req, res); })));
    buildRoutes();
    configure();
  }

  ~Impl() { shutdown(); }

  void buildRoutes() {
    auto p = [this](void (ProjectsHandler::*m)(Request&, Response&)) {
      return [this, m](Request& req, Response& res) { (projects.*m)(req, res); };
    };
    auto g = [this](void (MigrationsHandler::*m)(Request&, Response&)) {
      return [this, m](Request& req, Response& res) { (migrations.*m)(req, res); };
    };
    router.Handle("GET", "/api/v1/health", Health);
    router.Handle("POST", "/api/v1/projects", p(&ProjectsHandler::CreateProject));
    router.Handle("GET", "/api/v1/projects", p(&ProjectsHandler::ListProjects));
    router.Handle("GET", "/api/v1/projects/{id}", p(&ProjectsHandler::GetProject));
    router.Handle("PATCH", "/api/v1/projects/{id}", p(&ProjectsHandler::UpdateProject));
    router.Handle("DELETE", "/api/v1/projects/{id}", p(&ProjectsHandler::DeleteProject));
    router.Handle("GET", "/api/v1/projects/{id}/tables", p(&ProjectsHandler::SourceTables));
    router.Handle("POST", "/api/v1/projects/{id}/preflight", p(&ProjectsHandler::Preflight));
    router.Handle("GET", "/api/v1/projects/{id}/support-bundle", p(&ProjectsHandler::SupportBundle));
    router.Handle("POST", "/api/v1/projects/{id}/analyze", p(&ProjectsHandler::Analyze));
    router.Handle("GET", "/api/v1/projects/{id}/schema-plan", p(&ProjectsHandler::GetSchemaPlan));
    router.Handle("PUT", "/api/v1/projects/{id}/schema-plan", p(&ProjectsHandler::OverrideSchemaPlan));
    router.Handle("DELETE", "/api/v1/projects/{id}/schema-plan", p(&ProjectsHandler::DeleteSchemaPlan));
    router.Handle("GET", "/api/v1/projects/{id}/schema-plan/export", p(&ProjectsHandler::ExportSchemaPlan));
    router.Handle("POST", "/api/v1/projects/{id}/schema-plan/import", p(&ProjectsHandler::ImportSchemaPlan));
    router.Handle("POST", "/api/v1/projects/{id}/migrations", g(&MigrationsHandler::StartMigration));
    router.Handle("POST", "/api/v1/projects/{id}/verify", g(&MigrationsHandler::StartVerification));
    router.Handle("GET", "/api/v1/projects/{id}/migrations", g(&MigrationsHandler::ListMigrations));
    router.Handle("GET", "/api/v1/migrations/{id}", g(&MigrationsHandler::GetMigration));
    router.Handle("PATCH", "/api/v1/migrations/{id}", g(&MigrationsHandler::PatchMigration));
    router.Handle("DELETE", "/api/v1/migrations/{id}", g(&MigrationsHandler::DeleteMigration));
    router.Handle("POST", "/api/v1/migrations/{id}/resume", g(&MigrationsHandler::ResumeMigration));
    router.Handle("GET", "/api/v1/migrations/{id}/stats", g(&MigrationsHandler::GetStats));
    router.Handle("GET", "/api/v1/migrations/{id}/stats/history", g(&MigrationsHandler::GetStatsHistory));
    // The API description and the dashboard, from the copies in the binary.
    for (const auto& file : EmbeddedFiles()) {
      if (file.path == "openapi.json") router.Handle("GET", "/api/v1/openapi.json", ServeEmbedded(file));
      if (!file.path.starts_with("web/")) continue;
      const std::string name(file.path.substr(4));
      router.Handle("GET", "/" + name, ServeEmbedded(file));
      if (name == "index.html") router.Handle("GET", "/", ServeEmbedded(file));
    }
  }

  void configure() {
    svr.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    svr.set_keep_alive_max_count(kKeepAliveRequests);
    svr.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second service
    // bind the same port and silently share its connections; an address in use
    // must fail instead.
    svr.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // The library's default would put the exception text into a header; our
    // Recovery layer catches first, so this only guards the library's own code.
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content("internal server error\n", "text/plain; charset=utf-8");
    });
    const httplib::Server::Handler dispatch = [this](const httplib::Request& hreq, httplib::Response& hres) {
      // The library checks the limit against Content-Length only; a chunked
      // body is measured once read.
      if (hreq.body.size() > kMaxBodyBytes) return answerTooLarge(hres);
      Request req = toRequest(hreq);
      req.context_factory = [this, local_port = hreq.local_port, remote_addr = hreq.remote_addr,
                             remote_port = hreq.remote_port] {
        return watcher.Watch(findConnectionSocket(local_port, remote_addr, remote_port));
      };
      Response res;
      chain(req, res);
      toLibraryResponse(res, req.WatchHandle(), hres);
    };
    // A request without Content-Length or chunked body has an empty body, but the
    // library reads such a POST/PUT/PATCH until the client closes or the read
    // times out and then answers an empty 400 itself. Route those requests as
    // empty-bodied ones instead, so that they get the endpoint's own answer.
    svr.set_payload_max_length(kMaxBodyBytes);
    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [dispatch](const httplib::Request& hreq, httplib::Response& hres) {
      if (hres.status == 413) {
        answerTooLarge(hres);
        return httplib::Server::HandlerResponse::Handled;
      }
      const bool body_method = hreq.method == "POST" || hreq.method == "PUT" || hreq.method == "PATCH";
      if (hres.status != 400 || !hres.body.empty() || !body_method || hreq.path.empty() ||
          hreq.has_header("Content-Length") || hreq.has_header("Transfer-Encoding"))
        return httplib::Server::HandlerResponse::Unhandled;
      hres = httplib::Response();
      dispatch(hreq, hres);
      return httplib::Server::HandlerResponse::Handled;
    }));
    svr.Get(".*", dispatch);
    svr.Post(".*", dispatch);
    svr.Put(".*", dispatch);
    svr.Patch(".*", dispatch);
    svr.Delete(".*", dispatch);
    svr.Options(".*", dispatch);
  }

  // The stored projects' passwords, so that no error text carries one out.
  void rememberSecrets() {
    auto projects = db->ListProjects(Context::Background());
    if (!projects) {
      log.Warn("could not read the stored projects' credentials", {{"error", projects.error().message()}});
      return;
    }
    for (const auto& p : *projects) {
      registry::RememberSecrets(registry::Connection(p.source_config));
      registry::RememberSecrets(registry::Connection(p.target_config));
    }
    log.Debug("server.projects_loaded", {{"count", static_cast<int64_t>(projects->size())}});
  }

  // Start-up marking: no engine survives a restart.
  void markInterrupted() {
    rememberSecrets();
    auto n = db->MarkInterruptedMigrations(Context::Background());
    if (!n) log.Warn("could not mark interrupted migrations", {{"error", n.error().message()}});
    else if (*n > 0) log.Warn("marked interrupted migrations as failed", {{"count", *n}});
  }

  // Stops serving, cancels the running migrations and waits for their tasks.
  void shutdown() {
    if (svr.is_running()) svr.stop();
    if (serve_thread.joinable()) serve_thread.join();
    std::vector<CancelFunc> cancels;
    {
      std::lock_guard lock(table.mu);
      for (auto& [id, cancel] : table.cancels) cancels.push_back(cancel);
    }
    for (auto& cancel : cancels) cancel();
    tasks.JoinAll();
    std::map<std::string, std::shared_ptr<stats::Collector>> collectors;
    {
      std::lock_guard lock(table.mu);
      collectors.swap(table.collectors);
    }
    collectors.clear();  // joins each collector's tasks (their contexts have ended)
  }

  // Set before serving starts, read-only afterwards.
  void setAccess(const std::string& host, int port) {
    access.cookie_name = AccessCookieName(port);
    access.hosts.clear();
    access.any_ip_literal = false;
    const std::string h = ToLower(host);
    if (h.empty() || h == "0.0.0.0" || h == "::") access.any_ip_literal = true;
    else access.hosts.push_back(h);
    if (!IsLoopbackHost(h))
      log.Warn("server.remote_access", {{"addr", host + ":" + std::to_string(port)},
                                        {"note", "listening beyond loopback: every request except /api/v1/health "
                                                 "must carry the access token"}});
  }

  state::MetaDB* db;
  Logger log;
  AccessPolicy access;
  ConnectionWatcher watcher;
  MigrationTable table;
  RunTasks tasks;
  ProjectsHandler projects;
  MigrationsHandler migrations;
  Router router;
  Handler chain;
  httplib::Server svr;
  std::thread serve_thread;
};

namespace {
std::string tokenOrRandom(std::string token) {
  if (!token.empty()) return token;
  auto made = NewToken();
  if (!made) throw std::runtime_error(made.error().message());  // no random source: nothing can be served safely
  return *made;
}
}  // namespace

Server::Server(state::MetaDB* db, Logger log, std::string token)
    : impl_(std::make_unique<Impl>(db, std::move(log), tokenOrRandom(std::move(token)))) {}

const std::string& Server::Token() const { return impl_->access.token; }

std::vector<std::string> Server::Routes() const { return impl_->router.Patterns(); }

Server::~Server() = default;

Result<> Server::ListenAndServe(const std::string& addr, const std::function<void(int port)>& on_listening) {
  impl_->markInterrupted();
  impl_->log.Info("server.started", {{"addr", addr}});
  auto hp = splitAddr(addr);
  if (!hp) return Unexpected(hp.error());
  int port = hp->second;
  if (port == 0) {
    port = impl_->svr.bind_to_any_port(hp->first);
    if (port <= 0) return Fail(ErrorKind::kUnavailable, "listen tcp {}: {}", addr, std::strerror(errno));
  } else if (!impl_->svr.bind_to_port(hp->first, port)) {
    return Fail(ErrorKind::kUnavailable, "listen tcp {}: {}", addr, std::strerror(errno));
  }
  const auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  impl_->setAccess(host, port);
  if (on_listening) on_listening(port);
  if (!impl_->svr.listen_after_bind()) return Fail(ErrorKind::kUnavailable, "serve {}: listener failed", addr);
  return {};
}

Result<int> Server::StartForTest() {
  impl_->markInterrupted();
  const int port = impl_->svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail(ErrorKind::kUnavailable, "listen tcp 127.0.0.1:0: {}", std::strerror(errno));
  impl_->setAccess("127.0.0.1", port);
  impl_->log.Info("server.started", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  impl_->serve_thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  // Stop() is a no-op until the listener runs, so wait for it (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->svr.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!impl_->svr.is_running()) return Fail(ErrorKind::kUnavailable, "listen tcp 127.0.0.1:{}: not serving", port);
  return port;
}

void Server::Stop() { impl_->shutdown(); }

void Server::HoldPagesAt(std::string dir) { impl_->migrations.HoldPagesAt(std::move(dir)); }

void Server::SetAnalysisHookForTest(std::function<void(const std::string& collection, const Context& client)> hook) {
  impl_->projects.SetAnalysisHook(std::move(hook));
}

}  // namespace tavrin::api
