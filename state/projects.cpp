// Projects: one row per project, its three settings records kept as JSON text.
#include <exception>

#include "adapters/records_json.h"
#include "core/json.h"
#include "core/strings.h"
#include "state/metadb.h"
#include "state/sql_rows.h"

namespace tavrin::state {
namespace {

namespace sqlite = clients::sqlite;
using detail::Row;

// Gives a settings record as JSON text. An exception from the conversion or the dump becomes a
// kInternal error carrying its text, so callers handle only Results.
template <class Record>
Result<std::string> encodeConfig(const Record& rec) {
  try {
    return json::Dump(adapters::ToJSON(rec));
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInternal, "{}", e.what());
  }
}

// The reverse of encodeConfig, filling a record in place. Text that does not parse and JSON that
// does not fit the record both come back as errors, to which decodeProject adds the column name.
template <class Record>
Result<> decodeConfig(const std::string& text, Record& out) {
  auto j = json::Parse(text);
  if (!j) return Unexpected(std::move(j.error()));
  return adapters::FromJSON(*j, out);
}

// A whole projects row, its configuration columns still as text.
struct ProjectRow {
  // Its three settings records stay at their defaults until decodeProject fills them from the text
  // below.
  Project project;
  std::string source_config, target_config, transfer_config;
};

// Looks columns up by name, which lets the callers use SELECT * whatever the column order. It
// fails only on an unreadable creation time; bad JSON is not noticed until decodeProject.
Result<ProjectRow> readProjectRow(const Row& row) {
  ProjectRow out;
  out.project.id = row.Text("id");
  out.project.name = row.Text("name");
  out.project.description = row.Text("description");
  out.source_config = row.Text("source_config");
  out.target_config = row.Text("target_config");
  out.transfer_config = row.Text("transfer_config");
  auto created = row.Time("created_at");
  if (!created) return Unexpected(std::move(created.error()));
  out.project.created_at = *created;
  return out;
}

// Decodes source, target and transfer in that order and stops at the first failure, so a row with
// several bad columns reports only the first.
Result<Project> decodeProject(ProjectRow row) {
  if (auto r = decodeConfig(row.source_config, row.project.source_config); !r)
    return Wrap(std::move(r.error()), "decode source_config");
  if (auto r = decodeConfig(row.target_config, row.project.target_config); !r)
    return Wrap(std::move(r.error()), "decode target_config");
  if (auto r = decodeConfig(row.transfer_config, row.project.transfer_config); !r)
    return Wrap(std::move(r.error()), "decode transfer_config");
  // A member of a local is not moved implicitly on return; without std::move the project would be
  // copied.
  return std::move(row.project);
}

}  // namespace

// All three records are encoded before the database is touched, so one that cannot be encoded
// leaves nothing behind.
Result<> MetaDB::CreateProject(const Context& ctx, const Project& p) {
  auto source = encodeConfig(p.source_config);
  if (!source) return Wrap(std::move(source.error()), "encode source_config");
  auto target = encodeConfig(p.target_config);
  if (!target) return Wrap(std::move(target.error()), "encode target_config");
  auto transfer = encodeConfig(p.transfer_config);
  if (!transfer) return Wrap(std::move(transfer.error()), "encode transfer_config");
  auto r = detail::Exec(ctx, *pool_,
                        "INSERT INTO projects (id, name, description, source_config, target_config, "
                        "transfer_config, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {p.id, p.name, p.description, *source, *target, *transfer, p.created_at});
  if (!r) {
    // The clash is recognised by SQLite's message, which names table and column. A clash on
    // another column has different text and is wrapped as an ordinary failure, so renaming the
    // table or the column means changing this string too.
    if (r.error().message().find("UNIQUE constraint failed: projects.name") != std::string::npos)
      return Fail(ErrorKind::kConflict, "create project: a project named {} already exists", Quote(p.name));
    return Wrap(std::move(r.error()), "create project");
  }
  return {};
}

Result<> MetaDB::UpdateProject(const Context& ctx, const Project& p) {
  auto source = encodeConfig(p.source_config);
  if (!source) return Wrap(std::move(source.error()), "encode source_config");
  auto target = encodeConfig(p.target_config);
  if (!target) return Wrap(std::move(target.error()), "encode target_config");
  auto transfer = encodeConfig(p.transfer_config);
  if (!transfer) return Wrap(std::move(transfer.error()), "encode transfer_config");
  auto r = detail::Exec(ctx, *pool_,
                        "UPDATE projects SET name = ?, description = ?, source_config = ?, target_config = ?, "
                        "transfer_config = ? WHERE id = ?",
                        {p.name, p.description, *source, *target, *transfer, p.id});
  if (!r) {
    if (r.error().message().find("UNIQUE constraint failed: projects.name") != std::string::npos)
      return Fail(ErrorKind::kConflict, "update project: a project named {} already exists", Quote(p.name));
    return Wrap(std::move(r.error()), "update project");
  }
  if (*r == 0) return Fail(ErrorKind::kNotFound, "update project: no project {}", Quote(p.id));
  return {};
}

// An unknown id fails with the id in the message. A decoding error is returned with only its
// column prefix, without "get project".
Result<Project> MetaDB::GetProject(const Context& ctx, const std::string& id) {
  auto row = detail::QueryOne<ProjectRow>(ctx, *pool_, "SELECT * FROM projects WHERE id = ?", {id}, readProjectRow);
  if (!row) return Wrap(std::move(row.error()), "get project {}", id);
  return decodeProject(std::move(*row));
}

Result<std::vector<Project>> MetaDB::ListProjects(const Context& ctx) {
  // Oldest first, by instant (see sql_rows.h).
  std::vector<ProjectRow> rows;
  // Times are stored as text with their own offsets, so plain text order can be wrong: 10:20+01:00
  // is 09:20 UTC, yet sorts after 10:00+00:00. julianday compares the instants, and the text only
  // settles ties.
  auto r = detail::Query(ctx, *pool_, "SELECT * FROM projects ORDER BY julianday(created_at), created_at", {}, [&](const Row& row) -> Result<> {
    auto p = readProjectRow(row);
    if (!p) return Unexpected(std::move(p.error()));
    rows.push_back(std::move(*p));
    return {};
  });
  if (!r) return Wrap(std::move(r.error()), "list projects");
  std::vector<Project> out;
  out.reserve(rows.size());
  // One project that cannot be decoded fails the whole list; no partial result is returned.
  for (auto& row : rows) {
    auto p = decodeProject(std::move(row));
    if (!p) return Unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

Result<> MetaDB::DeleteProject(const Context& ctx, const std::string& id) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return Wrap(std::move(lease.error()), "delete project begin tx");
  sqlite::Conn& conn = **lease;
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return Wrap(std::move(tx.error()), "delete project begin tx");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM checkpoints WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete checkpoints");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM migration_tables WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete migration_tables");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM table_verifications WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete table_verifications");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM migration_warnings WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete migration_warnings");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM migration_snapshots WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete migration_snapshots");
  if (auto r = detail::ExecOn(conn,
                              "DELETE FROM migration_stats WHERE migration_id IN "
                              "(SELECT id FROM migrations WHERE project_id = ?)",
                              {id});
      !r)
    return Wrap(std::move(r.error()), "delete migration_stats");
  if (auto r = detail::ExecOn(conn, "DELETE FROM project_tables WHERE project_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete project_tables");
  if (auto r = detail::ExecOn(conn, "DELETE FROM schema_plans WHERE project_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete schema_plans");
  if (auto r = detail::ExecOn(conn, "DELETE FROM migrations WHERE project_id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete migrations");
  if (auto r = detail::ExecOn(conn, "DELETE FROM projects WHERE id = ?", {id}); !r)
    return Wrap(std::move(r.error()), "delete project");
  return tx->Commit();
}

}  // namespace tavrin::state
