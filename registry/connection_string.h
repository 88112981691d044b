// Connection strings: the one parser of the forms users type, and the masking
// and scrubbing of the credentials they carry.
//
// Forms: URLs ("postgres://user:pass@host:port/db?sslmode=..", "mysql://..",
// "sqlite:///path", "mongodb://..", "mongodb+srv://.."), PostgreSQL's
// keyword/value form ("host=h password='a b' dbname=d") and MySQL's native form
// ("user:pass@tcp(host:port)/db").
//
// User information ends at the first "@" after "scheme://", as the PostgreSQL
// and MongoDB client libraries read it; a password holding an unencoded "@",
// "/", "?" or "#" is therefore read differently by a client and by a URL parser,
// and is refused at project creation (ValidateConnection) rather than guessed
// at. Error texts of this file never quote any part of the user information.
//
// Every function is pure (KnownSecrets() aside) and may be called from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::registry {

// A connection string as a ConnectionConfig:
// - "sqlite:///path/to.db": Database and DSN are the decoded path;
// - "postgres://user:pass@host:port/db?sslmode=...", "mysql://...": Host, Port,
//   Username, Password (decoded), Database (the path without its leading "/"),
//   SSLMode from the first sslmode parameter, and DSN the text as given;
// - "mongodb://..." and "mongodb+srv://..." (any letter case, several hosts
//   allowed): Type "mongodb", DSN the text as given, Database from the path.
// The scheme is matched case-insensitively; other schemes fail with
// `unknown scheme "x" in connection string`.
Result<adapters::ConnectionConfig> ParseConnectionString(std::string_view dsn);

// Fills the fields of a record whose DSN is a URL of its own engine from that
// URL, where the record leaves them empty: host, port, user name, password,
// database and TLS mode. A record sent with only its DSN (by a script through
// the API) then connects where the URL says; adapters that build their own
// connection from the fields (MySQL) would otherwise find no host. Fields
// already set are kept, and other forms are left alone.
void CompleteFromURL(adapters::ConnectionConfig& config);

// Whether a project's connection record can be used as typed: its DSN, when
// set, parses in a form its engine reads (URL; keyword/value for PostgreSQL;
// the native form for MySQL; a plain path for SQLite). kInvalid otherwise,
// with a message that quotes nothing of the user information.
Result<> ValidateConnection(const adapters::ConnectionConfig& config);

// A connection text without its password, and the password it held (decoded).
// Handles the URL form (user:password@ and a password= query parameter) and the
// keyword/value form.
struct SplitConnStr {
  std::string conn;
  std::string password;
};
SplitConnStr SplitPassword(std::string_view conn);

// Every text that may be the password of a connection record: the password
// field, and what the DSN holds as a password read by a client library (first
// "@") and by a lenient reader (last "@"), in the URL, query-parameter and
// keyword/value forms. Empty entries are left out.
std::vector<std::string> PasswordsOf(const adapters::ConnectionConfig& config);
// Adds PasswordsOf(config) to KnownSecrets().
void RememberSecrets(const adapters::ConnectionConfig& config);

// The connection string with its credentials masked; "" stays "".
// - "postgres://", "postgresql://", "mongodb://", "mongodb+srv://" (exact
//   lower-case prefixes): the user information up to the first "@" becomes
//   "***:***";
// - any other text holding "@" (MySQL's native form): everything before the
//   last "@" becomes "***:***";
// - the value of a `password` keyword or query parameter becomes "***".
std::string RedactDSN(std::string_view dsn);
std::string RedactMongoURI(std::string_view uri);
std::string RedactPostgresURI(std::string_view uri);
// Replaces the values of `password` keywords and query parameters with "***".
std::string MaskPasswordValues(std::string_view text);

// The masked copy of a connection record: password "***" (or ""), DSN redacted
// and cleared of every piece of its passwords that the redaction left.
adapters::ConnectionConfig MaskConnection(const adapters::ConnectionConfig& c);
// A project with both connection records masked.
adapters::Project MaskProject(const adapters::Project& p);

// A driver or tool message with a connection's secrets taken out: the raw
// connection string becomes its redacted form, the connection's passwords and
// their pieces "***", then every other known secret likewise.
std::string ScrubConnection(std::string text, const adapters::ConnectionConfig& c);

}  // namespace tavrin::registry
