#include "adapters/postgres/native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/temp_dir.h"
#include "clients/postgres/test_server.h"
#include "core/strings.h"
#include "adapters/postgres/native_internal.h"

namespace tavrin::adapters::postgres {
namespace {

namespace fs = std::filesystem;
using clients::postgres::testing::TestDatabase;

adapters::ConnectionConfig fields(std::string user, std::string password, std::string host, int64_t port,
                                  std::string db, std::string ssl) {
  adapters::ConnectionConfig c;
  c.type = "postgres";
  c.username = std::move(user);
  c.password = std::move(password);
  c.host = std::move(host);
  c.port = port;
  c.database = std::move(db);
  c.ssl_mode = std::move(ssl);
  return c;
}

TEST(PgConnStr, BuildsAURLFromFieldsOrUsesTheDSN) {
  EXPECT_EQ(pgConnStr(fields("app", "secret", "db.local", 5433, "shop", "require")),
            "postgres://app:secret@db.local:5433/shop?sslmode=require");
  EXPECT_EQ(pgConnStr(fields("", "", "", 0, "shop", "")), "postgres://localhost/shop");
  EXPECT_EQ(pgConnStr(fields("u", "", "::1", 5432, "d", "")), "postgres://u@[::1]:5432/d");
  EXPECT_EQ(pgConnStr(fields("a@b", "p:w/d?#%", "h", 0, "my db", "")), "postgres://a%40b:p%3Aw%2Fd%3F%23%25@h/my%20db");
  adapters::ConnectionConfig dsn;
  dsn.dsn = "host=x dbname=y";
  dsn.host = "ignored";
  EXPECT_EQ(pgConnStr(dsn), "host=x dbname=y");
}

TEST(ToolConnection, SetsThePasswordOnceFromTheFieldsOrTheDSN) {
  ::setenv("PGPASSWORD", "inherited", 1);
  auto count = [](const std::vector<std::string>& env, std::string_view entry) {
    return std::count(env.begin(), env.end(), entry);
  };
  auto from_fields = toolConnection(fields("u", "field-pw", "h", 0, "d", "")).env;
  EXPECT_EQ(count(from_fields, "PGPASSWORD=field-pw"), 1);
  EXPECT_EQ(count(from_fields, "PGPASSWORD=inherited"), 0);
  adapters::ConnectionConfig dsn;
  dsn.dsn = "postgres://u:dsn%20pw@h/d";
  const ToolConnection from_dsn = toolConnection(dsn);
  EXPECT_EQ(count(from_dsn.env, "PGPASSWORD=dsn pw"), 1);
  EXPECT_EQ(from_dsn.conn, "postgres://u@h/d");
  // Without a password the process's own environment passes unchanged.
  EXPECT_EQ(count(toolConnection(fields("u", "", "h", 0, "d", "")).env, "PGPASSWORD=inherited"), 1);
  ::unsetenv("PGPASSWORD");
}

TEST(ParsePgDumpHeader, ReadsNameAndType) {
  auto h = parsePgDumpHeader("-- Name: orders_pkey; Type: CONSTRAINT; Schema: public; Owner: -");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "orders_pkey");
  EXPECT_EQ(h->type, "CONSTRAINT");
  EXPECT_EQ(h->schema, "public");
  auto fk = parsePgDumpHeader("-- Name: orders orders_user_fk; Type: FK CONSTRAINT; Schema: public; Owner: me");
  ASSERT_TRUE(fk);
  EXPECT_EQ(fk->name, "orders orders_user_fk");
  EXPECT_EQ(fk->type, "FK CONSTRAINT");
  EXPECT_FALSE(parsePgDumpHeader("-- Name: x; Schema: public"));
  EXPECT_FALSE(parsePgDumpHeader("-- Type: INDEX"));
  auto twice = parsePgDumpHeader("Name: a; Type: INDEX; Name: b");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->name, "b");
}

TEST(ParsePgDumpBlocks, KeepsIndexesConstraintsTriggersAndRules) {
  const std::string dump =
      "--\r\n"
      "-- PostgreSQL database dump\n"
      "SET statement_timeout = 0;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\n"
      "\\connect shop\n"
      "--\n"
      "-- Name: orders_total_idx; Type: INDEX; Schema: public; Owner: -\n"
      "--\n"
      "\n"
      "CREATE INDEX orders_total_idx ON public.orders USING btree (total);\n"
      "\n"
      "--\n"
      "-- Name: orders_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -\n"
      "--\n"
      "SELECT pg_catalog.setval('public.orders_id_seq', 5, true);\n"
      "--\n"
      "-- Name: nameless; Schema: public\n"
      "CREATE INDEX dropped ON public.orders (id);\n"
      "-- Name: orders orders_user_fk; Type: FK CONSTRAINT; Schema: public; Owner: -\n"
      "ALTER TABLE ONLY public.orders\r\n"
      "    ADD CONSTRAINT orders_user_fk FOREIGN KEY (user_id) REFERENCES public.users(id);\n"
      "-- Name: orders audit; Type: TRIGGER; Schema: public; Owner: -\n"
      "CREATE TRIGGER audit AFTER INSERT ON public.orders FOR EACH ROW EXECUTE FUNCTION public.audit();\n"
      "-- Name: orders_view _RETURN; Type: RULE; Schema: public; Owner: -\n"
      "CREATE RULE \"_RETURN\" AS ON SELECT TO public.v DO INSTEAD SELECT 1;\n"
      "-- Name: t_pkey; Type: CONSTRAINT; Schema: public; Owner: -\n"
      "ALTER TABLE ONLY public.t ADD CONSTRAINT t_pkey PRIMARY KEY (id);";
  auto blocks = parsePgDumpBlocks(dump);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].name, "orders_total_idx");
  EXPECT_EQ(blocks[0].type, "INDEX");
  EXPECT_EQ(blocks[0].sql, "CREATE INDEX orders_total_idx ON public.orders USING btree (total);");
  EXPECT_EQ(blocks[1].type, "FK CONSTRAINT");
  EXPECT_EQ(blocks[1].sql,
            "ALTER TABLE ONLY public.orders\n"
            "    ADD CONSTRAINT orders_user_fk FOREIGN KEY (user_id) REFERENCES public.users(id);");
  EXPECT_EQ(blocks[2].type, "TRIGGER");
  EXPECT_EQ(blocks[3].type, "RULE");
  EXPECT_EQ(blocks[4].name, "t_pkey");

  // Very long statement lines stay whole.
  const std::string long_line = "CREATE INDEX big ON t (" + std::string(200000, 'x') + ");";
  auto big = parsePgDumpBlocks("-- Name: big; Type: INDEX; Schema: public; Owner: -\n" + long_line + "\n");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].sql, long_line);
}

// Stand-ins for pg_dump and psql on the search path, recording what they were given.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    WriteTool("psql", "printf '%s\\n' \"$@\" > \"$D/psql.args\"; printf '%s' \"$PGPASSWORD\" > \"$D/psql.pw\"; "
                      "cat > \"$D/psql.stdin\"");
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void WriteTool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nD='" << dir_.string() << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // A pg_dump that records its arguments and password and prints `dump`.
  void FakeDump(const std::string& dump) {
    std::ofstream(dir_ / "dump.sql") << dump;
    WriteTool("pg_dump", "printf '%s\\n' \"$@\" > \"$D/pg_dump.args\"; printf '%s' \"$PGPASSWORD\" > \"$D/pg_dump.pw\"; "
                         "cat \"$D/dump.sql\"");
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir tmp_{"tavrin-native-"};
  const fs::path dir_ = tmp_.path();
  std::string old_path_;
};

TEST_F(FakeTools, PasswordsReachTheToolsOnlyThroughTheEnvironment) {
  FakeDump("CREATE TABLE t (id int);\n");
  ASSERT_TRUE(HasPgTools());
  auto source = fields("reader", "source secret", "src.local", 5433, "shop", "require");
  adapters::ConnectionConfig target;
  target.dsn = "postgres://writer:target%20secret@dst.local/copy?password=other&sslmode=disable";
  auto used = PgDumpPreData(Context::Background(), true, source, target);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_TRUE(*used);
  EXPECT_EQ(Read("pg_dump.args"),
            "--section=pre-data\n--no-owner\n--no-privileges\n--no-comments\n--clean\n--if-exists\n"
            "postgres://reader@src.local:5433/shop?sslmode=require\n");
  EXPECT_EQ(Read("pg_dump.pw"), "source secret");
  EXPECT_EQ(Read("psql.args"), "--set\nON_ERROR_STOP=off\n--quiet\npostgres://writer@dst.local/copy?sslmode=disable\n");
  EXPECT_EQ(Read("psql.pw"), "other");
  EXPECT_EQ(Read("psql.stdin"), "CREATE TABLE t (id int);\n");
}

TEST_F(FakeTools, AFailingDumpReportsItsErrorOutput) {
  WriteTool("pg_dump", "echo 'pg_dump: error: connection refused' >&2; exit 1");
  auto r = PgDumpPreData(Context::Background(), false, fields("", "", "h", 0, "d", ""), fields("", "", "h", 0, "d", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pg_dump: exit status 1: pg_dump: error: connection refused");
}

TEST_F(FakeTools, CancellationKillsARunningTool) {
  WriteTool("pg_dump", "exec sleep 30");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto started = std::chrono::steady_clock::now();
  auto r = PgDumpPreData(ctx, false, fields("", "", "h", 0, "d", ""), fields("", "", "h", 0, "d", ""));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(FakeTools, EveryPostDataStatementIsAttemptedAndTheFirstFailureReported) {
  TAVRIN_REQUIRE_POSTGRES();
  TestDatabase db;
  ASSERT_TRUE(db.error().empty()) << db.error();
  db.Exec("CREATE TABLE t (id int, v int); CREATE TABLE u (id int PRIMARY KEY); CREATE TABLE w (id int, u_id int);"
          "INSERT INTO w VALUES (1, 5)");
  FakeDump(
      "-- Name: missing_idx; Type: INDEX; Schema: public; Owner: -\n"
      "CREATE INDEX missing_idx ON public.missing (id);\n"
      "-- Name: t_v_idx; Type: INDEX; Schema: public; Owner: -\n"
      "CREATE INDEX t_v_idx ON public.t (v);\n"
      "-- Name: t t_fk; Type: FK CONSTRAINT; Schema: public; Owner: -\n"
      "ALTER TABLE ONLY public.t ADD CONSTRAINT t_fk FOREIGN KEY (v) REFERENCES public.nowhere(id);\n"
      "-- Name: w w_u_fk; Type: FK CONSTRAINT; Schema: public; Owner: -\n"
      "ALTER TABLE ONLY public.w\n    ADD CONSTRAINT w_u_fk FOREIGN KEY (u_id) REFERENCES public.u(id);\n");
  adapters::ConnectionConfig target;
  target.dsn = db.url();
  std::vector<std::string> announced;
  auto r = PgDumpPostData(Context::Background(), fields("", "", "h", 0, "d", ""), target,
                          [&](const std::string& m) { announced.push_back(m); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("INDEX missing_idx: ERROR: relation \"public.missing\" does not exist"))
      << r.error().message();
  // The indexes are built side by side, so they are announced in either order.
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{"fk constraint:   t t_fk", "fk constraint:   w w_u_fk",
                                                 "index:           missing_idx", "index:           t_v_idx"}));
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 't_v_idx'"), "1");
  // A key whose rows fail its check is not left behind unchecked.
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM pg_constraint WHERE conname = 'w_u_fk'"), "0");
}

TEST(NativePath, CopiesASchemaWithTheRealTools) {
  TAVRIN_REQUIRE_POSTGRES();
  if (!HasPgTools()) GTEST_SKIP() << "pg_dump and psql are not installed";
  TestDatabase source_db, target_db;
  ASSERT_TRUE(source_db.error().empty() && target_db.error().empty());
  source_db.Exec(R"(
    CREATE TABLE users (id serial PRIMARY KEY, email text UNIQUE);
    CREATE TABLE "Orders" (id bigint PRIMARY KEY, user_id int REFERENCES users (id), total numeric(10,2));
    CREATE INDEX orders_total_idx ON "Orders" (total);
    CREATE TABLE a (id int PRIMARY KEY, b_id int);
    CREATE TABLE b (id int PRIMARY KEY, a_id int REFERENCES a (id));
    ALTER TABLE a ADD FOREIGN KEY (b_id) REFERENCES b (id);
  )");
  // Tables that reference each other: their keys, added side by side, lock
  // each other's tables, and one may have to wait for the other.
  adapters::ConnectionConfig source, target;
  source.dsn = source_db.url();
  target.dsn = target_db.url();
  auto pre = PgDumpPreData(Context::Background(), false, source, target);
  ASSERT_TRUE(pre) << pre.error().message();
  EXPECT_TRUE(*pre);
  EXPECT_EQ(target_db.Column("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                             "ORDER BY 1"),
            (std::vector<std::string>{"Orders", "a", "b", "users"}));
  std::vector<std::string> announced;
  auto post = PgDumpPostData(Context::Background(), source, target,
                             [&](const std::string& m) { announced.push_back(m); });
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_indexes WHERE indexname = 'orders_total_idx'"), "1");
  EXPECT_EQ(target_db.Scalar("SELECT count(*) FROM pg_constraint WHERE contype = 'f' AND convalidated"), "3");
  EXPECT_GE(announced.size(), 8u);
}

TEST(SplitForeignKey, TakesPgDumpsFormOfAValidKeyOnly) {
  struct Case {
    std::string sql, validate;  // validate empty: not split
  };
  const Case cases[] = {
      {"ALTER TABLE ONLY public.t2\n    ADD CONSTRAINT t2_fk FOREIGN KEY (p) REFERENCES public.t1(id);",
       "ALTER TABLE ONLY public.t2 VALIDATE CONSTRAINT t2_fk;"},
      {"ALTER TABLE \"My Schema\".\"Odd \"\"T\"\"\"\n    ADD CONSTRAINT \"k; 1\" FOREIGN KEY (p) REFERENCES "
       "public.t1(id) ON DELETE CASCADE;",
       "ALTER TABLE \"My Schema\".\"Odd \"\"T\"\"\" VALIDATE CONSTRAINT \"k; 1\";"},
      {"ALTER TABLE ONLY public.t2\n    ADD CONSTRAINT t2_fk FOREIGN KEY (p) REFERENCES public.t1(id) NOT VALID;", ""},
      {"ALTER TABLE ONLY public.t2\n    ADD CONSTRAINT t2_pkey PRIMARY KEY (id);", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto split = splitForeignKey(c.sql);
    ASSERT_EQ(split.has_value(), !c.validate.empty());
    if (!split) continue;
    EXPECT_EQ(split->validate, c.validate);
    EXPECT_EQ(split->add, c.sql.substr(0, c.sql.size() - 1) + " NOT VALID;");
    std::string drop = c.validate;
    drop.replace(drop.find(" VALIDATE "), 10, " DROP ");
    EXPECT_EQ(split->drop, drop);
  }
}

TEST(PostDataPhases, KeysBeforeForeignKeysBeforeTriggers) {
  std::vector<DdlBlock> blocks;
  for (const char* type : {"TRIGGER", "FK CONSTRAINT", "INDEX", "CONSTRAINT", "RULE", "UNIQUE INDEX", "FK CONSTRAINT"})
    blocks.push_back(DdlBlock{"x", type, "SELECT 1"});
  EXPECT_EQ(postDataPhases(blocks), (std::vector<std::vector<size_t>>{{2, 3, 5}, {1, 6}, {0, 4}}));
}

}  // namespace
}  // namespace tavrin::adapters::postgres
