#include "cmd/tavrin/commands/server.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "cmd/tavrin/commands/client.h"
#include "cmd/tavrin/commands/logger.h"
#include "core/uuid.h"
#include "api/server.h"
#include "state/metadb.h"

namespace tavrin::cmd {

std::string DashboardURL(const std::string& addr, int port, const std::string& token) {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  else if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/?token=" + token;
}

Result<> RunServer(const ServerOptions& opts) {
  Logger log = NewLogger(opts.log_level, opts.log_file);
  std::string state_path = TavrinStatePath();
  if (auto r = MakeTavrinDir(); !r) return r;
  auto db = state::MetaDB::Open(state_path);
  if (!db) return Unexpected(db.error());

  auto token = LoadOrCreateToken(TavrinTokenPath());
  if (!token) return Unexpected(token.error());

  log.Info("server.init", {{"state", state_path}, {"log_file", opts.log_file}, {"log_level", opts.log_level}});
  Result<> served;
  {
    api::Server server(db->get(), log, *token);
    if (!opts.test_page_holds.empty()) server.HoldPagesAt(opts.test_page_holds);
    // The address with the token goes to the terminal only, never to the log.
    served = server.ListenAndServe(opts.addr, [&](int port) {
      std::printf("Dashboard: %s\n", DashboardURL(opts.addr, port, *token).c_str());
      std::fflush(stdout);
    });
  }
  (void)(*db)->Close();  // the serving failure is the one worth reporting
  return served;
}

namespace {

class InProcessService final : public LocalService {
 public:
  ~InProcessService() override {
    // Stops serving, cancels what still runs and waits for it, then closes
    // the store.
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (db_) (void)db_->Close();
  }
  std::string url() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string token() const override { return server_->Token(); }

  Result<> Start(const std::string& state_dir) {
    if (::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail("mkdir {}: {}", state_dir, std::strerror(errno));
    // The log goes to a file only: the terminal shows the copy's panel.
    std::string error;
    auto file = LogSink::OpenAppend(state_dir + "/service.log", &error);
    Logger log = file ? Logger(NewJSONHandler(file, LogLevel::kInfo)) : Logger::Discard();
    auto db = state::MetaDB::Open(state_dir + "/state.db");
    if (!db) return Unexpected(db.error());
    db_ = std::move(*db);
    auto token = NewToken();
    if (!token) return Unexpected(token.error());
    server_ = std::make_unique<api::Server>(db_.get(), log, *token);
    std::promise<int> bound;
    auto port = bound.get_future();
    serving_ = std::thread([this, &bound] {
      bool told = false;
      auto served = server_->ListenAndServe("127.0.0.1:0", [&](int p) {
        told = true;
        bound.set_value(p);
      });
      if (!told) bound.set_value(served ? 0 : -1);
    });
    port_ = port.get();
    if (port_ <= 0) return Fail(ErrorKind::kUnavailable, "listen on 127.0.0.1: no free port");
    return {};
  }

 private:
  std::unique_ptr<state::MetaDB> db_;
  std::unique_ptr<api::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<LocalService>> StartLocalService(const std::string& state_dir) {
  auto service = std::make_unique<InProcessService>();
  if (auto r = service->Start(state_dir); !r) return Unexpected(r.error());
  return std::unique_ptr<LocalService>(std::move(service));
}

}  // namespace tavrin::cmd
