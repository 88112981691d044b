#include "adapters/postgres/snapshot.h"

#include <utility>

#include "adapters/postgres/postgres.h"

namespace tavrin::adapters::postgres {
namespace {

class TransactionExporter : public SnapshotExporter {
 public:
  TransactionExporter(std::unique_ptr<pg::Conn> conn, std::string name, Timestamp taken)
      : conn_(std::move(conn)), name_(std::move(name)), taken_(taken) {}
  // Closing the session ends its transaction and with it the snapshot.
  ~TransactionExporter() override = default;
  const std::string& Name() const override { return name_; }
  Timestamp TakenAt() const override { return taken_; }

 private:
  std::unique_ptr<pg::Conn> conn_;
  std::string name_;
  Timestamp taken_;
};

}  // namespace

Result<std::unique_ptr<SnapshotExporter>> ExportSnapshot(const Context& ctx, const std::string& conninfo) {
  auto conn = pg::Conn::Open(ctx, conninfo, kSessionSetup);
  if (!conn) return Unexpected(std::move(conn.error()));
  // Servers older than the setting do not end idle transactions at all.
  if (auto r = (*conn)->Exec(
          "SELECT set_config(name, '0', false) FROM pg_catalog.pg_settings "
          "WHERE name = 'idle_in_transaction_session_timeout'");
      !r)
    return Unexpected(std::move(r.error()));
  const Timestamp taken = NowUTC();
  auto rows = (*conn)->Query("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SELECT pg_catalog.pg_export_snapshot()");
  if (!rows) return Wrap(std::move(rows.error()), "export snapshot");
  if (rows->RowCount() != 1 || rows->IsNull(0, 0))
    return Fail(ErrorKind::kInternal, "export snapshot: the server gave no snapshot name");
  return std::unique_ptr<SnapshotExporter>(
      std::make_unique<TransactionExporter>(std::move(*conn), std::string(rows->Get(0, 0)), taken));
}

std::string JoinSnapshotSql(std::string_view name) {
  std::string quoted;
  for (char c : name) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION SNAPSHOT '" + quoted + "'";
}

Result<> JoinSnapshot(pg::Conn& conn, std::string_view name) {
  switch (PQtransactionStatus(conn.handle())) {
    case PQTRANS_INTRANS: return {};
    case PQTRANS_IDLE: break;
    default:
      // A failed statement leaves the transaction aborted until it is rolled
      // back; a new one starts in the same snapshot.
      if (auto r = conn.Exec("ROLLBACK"); !r) return Wrap(std::move(r.error()), "rejoin snapshot");
  }
  if (auto r = conn.Exec(JoinSnapshotSql(name)); !r) {
    // Nothing of the run may read outside the snapshot.
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK");
    return Wrap(std::move(r.error()), "join snapshot {}", name);
  }
  return {};
}

}  // namespace tavrin::adapters::postgres
