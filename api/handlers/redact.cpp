#include "api/handlers/redact.h"

namespace tavrin::api {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// The hints are tested in order and the first match wins. Besides the usual
// texts, each rule knows how libpq and the MariaDB client word the same failure
// ("Connection refused", "could not translate host name", "Unknown server
// host", "Access denied for user", "Unknown database", "timeout expired").
std::string friendlyConnectError(std::string_view text) {
  struct Rule {
    bool (*matches)(std::string_view);
    std::string_view hint;
  };
  static constexpr Rule kRules[] = {
      // SQLite's files, before the rule for missing databases: no CREATE
      // DATABASE helps a mistyped path.
      {[](std::string_view t) { return contains(t, "sqlite: database file") && contains(t, "does not exist"); },
       " — check the path (sqlite:/// and an absolute path)"},
      {[](std::string_view t) { return contains(t, "sqlite: the folder"); }, " — create it first, or check the path"},
      {[](std::string_view t) {
         return (contains(t, "does not exist") && (contains(t, "3D000") || contains(t, "database"))) ||
                contains(t, "Unknown database");
       },
       " — create the database first: CREATE DATABASE <name>;"},
      {[](std::string_view t) { return contains(t, "pg_hba.conf") || contains(t, "SSL off"); },
       " — add ?sslmode=require to the DSN"},
      {[](std::string_view t) {
         return contains(t, "authentication failed") || contains(t, "password authentication") ||
                contains(t, "Access denied for user");
       },
       " — check the username and password"},
      {[](std::string_view t) { return contains(t, "connection refused") || contains(t, "Connection refused"); },
       " — check that the host and port are correct and the server is running"},
      {[](std::string_view t) {
         return contains(t, "no such host") || contains(t, "hostname") || contains(t, "could not translate host name") ||
                contains(t, "Unknown MySQL server host") || contains(t, "Unknown server host");
       },
       " — check the hostname"},
      {[](std::string_view t) {
         return contains(t, "i/o timeout") || contains(t, "context deadline") || contains(t, "timeout expired") ||
                contains(t, "Connection timed out");
       },
       " — connection timed out, check firewall rules or network connectivity"},
  };
  std::string out(text);
  for (const auto& rule : kRules) {
    if (rule.matches(text)) {
      out += rule.hint;
      break;
    }
  }
  return out;
}

}  // namespace tavrin::api
