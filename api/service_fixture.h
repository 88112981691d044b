// A running service on an ephemeral loopback port over a fresh state file, and
// an HTTP client for it. Tests speak to the service only over HTTP, except to
// prepare stored rows a running service could not produce (a migration left
// "in_progress" by an earlier process).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "api/testing.h"
#include "core/json.h"
#include "core/temp_dir.h"
#include "engine/page_holds_test_support.h"
#include "state/metadb.h"

namespace tavrin::api::testing {

// A fresh temporary directory, removed with its contents.
class TempDir : public tavrin::TempDir {
 public:
  TempDir() : tavrin::TempDir("tavrin-api-") {}
};

// Runs SQL on a SQLite file (creating it); fails the test on error.
inline void ExecSqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of the first row as text.
inline std::string QuerySqlite(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return "<open failed>";
  sqlite3_stmt* st = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    out = text ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  json::Json json;  // the parsed body, or null when it is not JSON

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_path_ = dir_.File("state.db");
    auto db = state::MetaDB::Open(state_path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    StartServer();
  }

  void TearDown() override {
    StopServer();
    db_.reset();
  }

  // The service keeps its token across restarts of the server, as the real one
  // does through its token file.
  void StartServer() {
    server_ = std::make_unique<Server>(db_.get(), log_.logger, token_);
    server_->HoldPagesAt(holds_.path().string());
    auto port = server_->StartForTest();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    client_ = NewClient();
  }

  // A client of the running service that sends the access token with every
  // request, as the command-line client does.
  std::unique_ptr<httplib::Client> NewClient() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_read_timeout(60, 0);
    client->set_default_headers({{"Authorization", "Bearer " + token_}});
    return client;
  }

  void StopServer() {
    client_.reset();
    if (server_) server_->Stop();
    server_.reset();
  }

  static Reply ToReply(const httplib::Result& r) {
    Reply out;
    if (!r) {
      ADD_FAILURE() << "request failed: " << httplib::to_string(r.error());
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    out.headers = r->headers;
    if (auto parsed = json::Parse(r->body)) out.json = *parsed;
    return out;
  }

  Reply Get(const std::string& path) { return ToReply(client_->Get(path)); }
  Reply Head(const std::string& path) { return ToReply(client_->Head(path)); }
  Reply Delete(const std::string& path) { return ToReply(client_->Delete(path)); }
  Reply Post(const std::string& path, const std::string& body = "") {
    return ToReply(client_->Post(path, body, "application/json"));
  }
  Reply Patch(const std::string& path, const std::string& body) {
    return ToReply(client_->Patch(path, body, "application/json"));
  }
  Reply Put(const std::string& path, const std::string& body) {
    return ToReply(client_->Put(path, body, "application/json"));
  }

  // Creates a project through the API and returns its id.
  std::string CreateProject(const json::Json& body) {
    Reply r = Post("/api/v1/projects", json::Dump(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json.is_object() ? r.json.value("id", "") : "";
  }

  static json::Json SqliteConn(const std::string& path) {
    return {{"type", "sqlite"}, {"database", path}, {"dsn", path}};
  }

  // Polls `check` until it holds or `timeout` passes; the pause between polls
  // only spaces out the requests.
  static bool WaitFor(const std::function<bool()>& check, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check();
  }

  // Whether any log record carries `secret` in its message or attributes.
  bool LogsContain(const std::string& secret) const {
    for (const auto& r : log_.Records()) {
      if (r.message.find(secret) != std::string::npos) return true;
      for (const auto& a : r.attrs)
        if (Attr(r, a.key).find(secret) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  // The server's page holds (see engine/page_holds.h): inert until a test
  // writes one.
  engine::test::PageHoldFolder holds_{dir_.File("holds")};
  std::string token_ = "test-token-0123456789abcdef0123456789abcdef";
  std::string state_path_;
  std::unique_ptr<state::MetaDB> db_;
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

}  // namespace tavrin::api::testing
