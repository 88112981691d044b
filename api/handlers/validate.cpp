#include "api/handlers/validate.h"

#include <filesystem>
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

// The file a SQLite record opens, as the adapter reads it (the DSN, else the
// database field); empty for an in-memory database or a file: URI.
std::string sqliteFile(const registry::Connection& conn) {
  const adapters::ConnectionConfig& c = conn.config();
  std::string path = c.dsn.empty() ? c.database : c.dsn;
  if (ToLower(std::string_view(path).substr(0, 7)) == "sqlite:") {
    auto parsed = conn.DSNConfig();
    path = parsed ? parsed->database : std::string();
  }
  if (path == ":memory:" || path.starts_with("file:")) return {};
  return path;
}

}  // namespace

Result<> CheckSide(const registry::Connection& conn, std::string_view side, bool is_source) {
  const adapters::ConnectionConfig& c = conn.config();
  if (c.type.empty())
    return Fail(ErrorKind::kInvalid, "{} is required: the {} database's connection (a type and where it is)", side,
                is_source ? "source" : "target");
  if (ToLower(c.type) != "sqlite") return {};
  const std::string path = sqliteFile(conn);
  if (path.empty()) return {};
  std::error_code ec;
  if (is_source) {
    if (!std::filesystem::exists(path, ec))
      return Fail(ErrorKind::kInvalid, "{}: SQLite file {} does not exist — check the path (sqlite:/// and an absolute path)",
                  side, Quote(path));
    return {};
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (!std::filesystem::is_directory(folder, ec))
    return Fail(ErrorKind::kInvalid, "{}: the folder {} of the SQLite target does not exist — create it first, or check the path",
                side, Quote(folder.string()));
  return {};
}

Result<> CheckTransferLimits(const adapters::TransferConfig& tc) {
  struct Limit {
    const char* key;
    int64_t value, max;
  };
  for (const Limit& l : {Limit{"table_workers", tc.table_workers, kMaxWorkers},
                         Limit{"segment_workers", tc.segment_workers, kMaxWorkers},
                         Limit{"batch_size", tc.batch_size, kMaxBatchSize}}) {
    // A value equal to its limit passes: 64 workers are accepted, 65 are not.
    if (l.value > l.max) return Fail(ErrorKind::kInvalid, "{} must be at most {} (got {})", l.key, l.max, l.value);
  }
  return {};
}

Result<> CheckProjectText(const adapters::Project& p) {
  if (p.name.size() > kMaxNameBytes)
    return Fail(ErrorKind::kInvalid, "name must be at most {} bytes (got {})", kMaxNameBytes, p.name.size());
  for (char c : p.name) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
    // count as control characters.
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
