#include "api/handlers/validate.h"

#include <string>
#include <vector>

#include "core/strings.h"

namespace tavrin::api {
namespace {

// The file paths a SQLite connection record may open: its DSN (a
// "sqlite://" URL, a "file:" URI or a plain path) and its database field.
std::vector<std::string> sqlitePaths(const registry::Connection& conn) {
  std::vector<std::string> out;
  const adapters::ConnectionConfig& c = conn.config();
  if (!c.database.empty()) out.push_back(c.database);
  std::string_view dsn = c.dsn;
  if (dsn.empty()) return out;
  if (ToLower(dsn.substr(0, 7)) == "sqlite:") {
    if (auto parsed = conn.DSNConfig(); parsed && !parsed->database.empty())
      out.push_back(parsed->database);
    return out;
  }
  if (dsn.starts_with("file:")) {
    dsn.remove_prefix(5);
    dsn = dsn.substr(0, dsn.find('?'));
    if (dsn.starts_with("//")) dsn.remove_prefix(2);
  }
  out.emplace_back(dsn);
  return out;
}

}  // namespace

Result<> CheckTransferLimits(const adapters::TransferConfig& tc) {
  struct Limit {
    const char* key;
    int64_t value, max;
  };
  for (const Limit& l : {Limit{"table_workers", tc.table_workers, kMaxWorkers},
                         Limit{"segment_workers", tc.segment_workers, kMaxWorkers},
                         Limit{"batch_size", tc.batch_size, kMaxBatchSize}}) {
    if (l.value > l.max) return Fail(ErrorKind::kInvalid, "{} must be at most {} (got {})", l.key, l.max, l.value);
  }
  return {};
}

Result<> CheckProjectText(const adapters::Project& p) {
  if (p.name.size() > kMaxNameBytes)
    return Fail(ErrorKind::kInvalid, "name must be at most {} bytes (got {})", kMaxNameBytes, p.name.size());
  for (char c : p.name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail(ErrorKind::kInvalid, "name must not contain control characters");
  }
  if (p.description.size() > kMaxDescriptionBytes)
    return Fail(ErrorKind::kInvalid, "description must be at most {} bytes (got {})", kMaxDescriptionBytes,
                p.description.size());
  return {};
}

Result<> GuardStateFile(const state::MetaDB& db, const registry::Connection& conn, std::string_view side) {
  if (ToLower(conn.config().type) != "sqlite") return {};
  for (const auto& path : sqlitePaths(conn)) {
    if (db.IsOwnFile(path))
      return Fail(ErrorKind::kInvalid, "{}: {} is the service's own state file and cannot be a source or a target",
                  side, Quote(path));
  }
  return {};
}

}  // namespace tavrin::api
