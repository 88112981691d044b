#include "adapters/postgres/native.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "clients/postgres/postgres.h"
#include "core/process.h"
#include "core/thread.h"
#include "core/strings.h"
#include "adapters/connection_string.h"
#include "adapters/postgres/native_internal.h"

extern char** environ;

namespace tavrin::adapters::postgres {
namespace {

std::vector<std::string> toolArgs(std::string_view tool, std::vector<std::string> args, const ToolConnection& conn) {
  args.insert(args.begin(), std::string(tool));
  args.push_back(conn.conn);
  return args;
}

// "pg_dump: exit status 1: <its error output>"; the cause's kind is kept.
Error toolError(std::string_view what, const Error& cause, const std::string& stderr_text) {
  return Error(cause.kind(), fmt::format("{}: {}: {}", what, cause.message(), TrimSpace(stderr_text)));
}

Result<std::string> runPgDump(const Context& ctx, std::vector<std::string> args,
                              const adapters::ConnectionConfig& source) {
  ProcessCommand command;
  ToolConnection conn = toolConnection(source);
  command.args = toolArgs("pg_dump", std::move(args), conn);
  command.env = std::move(conn.env);
  ProcessOutput out;
  if (auto r = RunProcess(ctx, command, out); !r) return Unexpected(toolError("pg_dump", r.error(), out.err));
  return std::move(out.out);
}

Result<bool> runPgDumpPsql(const Context& ctx, std::vector<std::string> dump_args,
                           const adapters::ConnectionConfig& source, const adapters::ConnectionConfig& target) {
  auto dump = runPgDump(ctx, std::move(dump_args), source);
  if (!dump) return Unexpected(std::move(dump.error()));
  ProcessCommand command;
  ToolConnection conn = toolConnection(target);
  command.args = toolArgs("psql", {"--set", "ON_ERROR_STOP=off", "--quiet"}, conn);
  command.env = std::move(conn.env);
  command.stdin_data = std::move(*dump);
  command.capture_stdout = false;
  ProcessOutput out;
  if (auto r = RunProcess(ctx, command, out); !r)
    return Unexpected(toolError("psql schema restore", r.error(), out.err));
  return true;
}

const std::vector<std::string> kDumpFlags = {"--no-owner", "--no-privileges", "--no-comments"};

// Connections that run post-data statements at once.
constexpr size_t kPostDataWorkers = 4;

// Runs `run` for each of `items` on up to `workers` threads; returns once all
// are done, or the refusal of a thread the system would not start (the items
// left are then run by the threads already started).
Result<> runConcurrently(const std::vector<size_t>& items, size_t workers, const std::function<void(size_t)>& run) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < items.size(); i = next++) run(items[i]);
  };
  std::optional<Error> refused;
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < std::min(workers, items.size()); ++t) {
      auto started = StartThread("post-data worker", worker);
      if (!started) {
        refused = std::move(started.error());
        break;
      }
      threads.push_back(std::move(*started));
    }
    if (threads.empty() && !items.empty()) worker();
  }  // joined here
  if (refused && next.load() < items.size()) return Unexpected(std::move(*refused));
  return {};
}

}  // namespace

std::vector<std::vector<size_t>> postDataPhases(const std::vector<DdlBlock>& blocks) {
  // Indexes and a table's own constraints (keys, uniques, checks) first, as
  // foreign keys need the keys they reference; triggers and rules last, as
  // the dump orders them.
  std::vector<std::vector<size_t>> phases(3);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string& type = blocks[i].type;
    const size_t phase = type == "FK CONSTRAINT" ? 1 : (type == "TRIGGER" || type == "RULE") ? 2 : 0;
    phases[phase].push_back(i);
  }
  return phases;
}

std::optional<SplitForeignKey> splitForeignKey(const std::string& sql) {
  // pg_dump writes "ALTER TABLE [ONLY] name ADD CONSTRAINT name FOREIGN KEY
  // ...;", each name quoted where it must be.
  static const std::regex kForm(
      R"(^ALTER TABLE (ONLY )?((?:"(?:[^"]|"")*"|[^\s".]+)(?:\.(?:"(?:[^"]|"")*"|[^\s".]+))?)\s+)"
      R"(ADD CONSTRAINT ("(?:[^"]|"")*"|[^\s".]+) FOREIGN KEY [^;]*;$)");
  std::smatch m;
  if (sql.find("NOT VALID") != std::string::npos || !std::regex_match(sql, m, kForm)) return std::nullopt;
  const std::string table = "ALTER TABLE " + m[1].str() + m[2].str();
  return SplitForeignKey{sql.substr(0, sql.size() - 1) + " NOT VALID;",
                         table + " VALIDATE CONSTRAINT " + m[3].str() + ";",
                         table + " DROP CONSTRAINT " + m[3].str() + ";"};
}

std::optional<PgDumpHeader> parsePgDumpHeader(std::string_view line) {
  if (line.starts_with("-- ")) line.remove_prefix(3);
  PgDumpHeader h;
  for (const auto& piece : Split(line, "; ")) {
    const size_t sep = piece.find(": ");
    if (sep == std::string::npos) continue;
    const std::string key = piece.substr(0, sep);
    std::string value = piece.substr(sep + 2);
    if (key == "Name") h.name = std::move(value);
    else if (key == "Type") h.type = std::move(value);
    else if (key == "Schema") h.schema = std::move(value);
  }
  if (h.name.empty() || h.type.empty()) return std::nullopt;
  return h;
}

std::vector<DdlBlock> parsePgDumpBlocks(std::string_view dump) {
  static const std::string_view kKept[] = {"INDEX", "UNIQUE INDEX", "FK CONSTRAINT", "CONSTRAINT", "TRIGGER", "RULE"};
  std::vector<DdlBlock> blocks;
  DdlBlock current;
  std::string buffer;
  auto close = [&] {
    std::string_view sql = TrimSpace(buffer);
    bool kept = false;
    for (auto k : kKept) kept = kept || current.type == k;
    if (!current.name.empty() && !sql.empty() && kept)
      blocks.push_back(DdlBlock{current.name, current.type, std::string(sql)});
  };
  // Lines of any length are read whole.
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    std::string_view line = dump.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? dump.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = TrimSpace(line);
    if (t.starts_with("-- Name:")) {
      close();
      buffer.clear();
      current = DdlBlock{};
      if (auto h = parsePgDumpHeader(t)) {
        current.name = h->name;
        current.type = h->type;
      }
      continue;
    }
    if (t.empty() || t.starts_with("--")) continue;
    if (t.starts_with("SET ") || t.starts_with("\\") || t.starts_with("SELECT pg_catalog.set_config(")) continue;
    buffer.append(line);
    buffer += '\n';
  }
  close();
  return blocks;
}

std::string pgConnStr(const adapters::ConnectionConfig& c) {
  if (!c.dsn.empty()) return c.dsn;
  std::string out = "postgres://";
  if (!c.username.empty()) {
    out += PercentEncode(c.username);
    if (!c.password.empty()) out += ":" + PercentEncode(c.password);
    out += "@";
  }
  // An IPv6 address needs brackets to be told apart from the port.
  if (c.host.empty()) out += "localhost";
  else if (c.host.find(':') != std::string::npos && !c.host.starts_with('[')) out += "[" + c.host + "]";
  else out += c.host;
  if (c.port != 0) out += ":" + std::to_string(c.port);
  if (!c.database.empty()) out += "/" + PercentEncode(c.database);
  if (!c.ssl_mode.empty()) out += "?sslmode=" + PercentEncode(c.ssl_mode);
  return out;
}

ToolConnection toolConnection(const adapters::ConnectionConfig& config) {
  const auto text = adapters::ConnectionString::Read(pgConnStr(config));
  // The password inside the connection text first, then the record's own.
  const std::string& password = text.password().empty() ? config.password : text.password();
  ToolConnection out;
  out.conn = text.without_password();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!password.empty() && entry.starts_with("PGPASSWORD=")) continue;
    out.env.emplace_back(entry);
  }
  if (!password.empty()) out.env.push_back("PGPASSWORD=" + password);
  return out;
}

bool HasPgTools() { return !LookPath("pg_dump").empty() && !LookPath("psql").empty(); }

Result<bool> PgDumpPreData(const Context& ctx, bool recreate, const adapters::ConnectionConfig& source,
                           const adapters::ConnectionConfig& target, const std::string& snapshot) {
  if (!HasPgTools()) return false;
  std::vector<std::string> args = {"--section=pre-data"};
  args.insert(args.end(), kDumpFlags.begin(), kDumpFlags.end());
  if (!snapshot.empty()) args.push_back("--snapshot=" + snapshot);
  if (recreate) {
    args.push_back("--clean");
    args.push_back("--if-exists");
  }
  return runPgDumpPsql(ctx, std::move(args), source, target);
}

Result<bool> PgDumpPostData(const Context& ctx, const adapters::ConnectionConfig& source,
                            const adapters::ConnectionConfig& target,
                            const std::function<void(const std::string& message)>& announce,
                            const std::string& snapshot) {
  if (!HasPgTools()) return false;
  std::vector<std::string> args = {"--section=post-data"};
  args.insert(args.end(), kDumpFlags.begin(), kDumpFlags.end());
  if (!snapshot.empty()) args.push_back("--snapshot=" + snapshot);
  auto dump = runPgDump(ctx, std::move(args), source);
  if (!dump) return Unexpected(std::move(dump.error()));

  clients::postgres::Pool db(pgConnStr(target));
  if (auto r = db.Ping(ctx); !r) return Wrap(std::move(r.error()), "ping target");

  // Every statement is attempted; the first failure in dump order is reported.
  const std::vector<DdlBlock> blocks = parsePgDumpBlocks(*dump);
  std::vector<std::optional<Error>> failures(blocks.size());
  auto exec = [&](const std::string& sql) -> Result<> {
    auto conn = db.Acquire(ctx);
    return conn ? (*conn)->Exec(sql) : Result<>(Unexpected(std::move(conn.error())));
  };
  auto record = [&](size_t i, Result<> r) {
    if (r) failures[i].reset();
    else failures[i] = std::move(r.error()).Wrap(fmt::format("{} {}", blocks[i].type, blocks[i].name));
  };
  // Foreign keys added beforehand without their check, to be validated now
  // (see SplitForeignKey). One whose rows fail the check is dropped again, as
  // if it had failed to be added.
  std::vector<std::optional<SplitForeignKey>> unchecked(blocks.size());
  auto attempt = [&](size_t i) {
    if (!unchecked[i]) return record(i, exec(blocks[i].sql));
    auto validated = exec(unchecked[i]->validate);
    if (!validated && !ctx.Done()) (void)exec(unchecked[i]->drop);
    unchecked[i].reset();
    record(i, std::move(validated));
  };
  // The workers announce one at a time: the caller's callback need not be
  // safe to call from several threads at once.
  std::mutex announce_mu;
  auto run = [&](size_t i) {
    if (announce) {
      std::lock_guard lock(announce_mu);
      announce(fmt::format("{:<16} {}", ToLower(blocks[i].type) + ":", blocks[i].name));
    }
    attempt(i);
  };
  for (const auto& phase : postDataPhases(blocks)) {
    // A thousand tables' keys to one parent would otherwise be added one
    // after another, each holding the parent's lock while it checks its rows.
    auto add_unchecked = [&](size_t i) {
      if (blocks[i].type != "FK CONSTRAINT") return;
      auto split = splitForeignKey(blocks[i].sql);
      if (split && exec(split->add)) unchecked[i] = std::move(split);
    };
    if (auto r = runConcurrently(phase, kPostDataWorkers, add_unchecked); !r) return Unexpected(std::move(r.error()));
    if (auto r = runConcurrently(phase, kPostDataWorkers, run); !r) return Unexpected(std::move(r.error()));
    // Foreign keys added side by side can lock each other's tables in turn
    // (two tables that reference each other), and the server then cancels one
    // of them; those that failed are tried once more, one at a time.
    for (size_t i : phase)
      if (failures[i] && blocks[i].type == "FK CONSTRAINT" && !ctx.Done()) attempt(i);
  }
  for (auto& f : failures)
    if (f) return Unexpected(std::move(*f));
  return true;
}

}  // namespace tavrin::adapters::postgres
