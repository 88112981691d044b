// Connection strings as users type them, turned into connection records, and
// a connection record with its string read once (Connection): the value that
// validation, the remembered secrets, masking and scrubbing all take.
//
// The reading of the text itself is adapters/connection_string.h; what this
// file adds is the registry's knowledge of which schemes name an adapter.
//
// Every function is pure (RememberSecrets aside) and may be called from any
// thread; a Connection is a value that may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/connection_string.h"
#include "adapters/records.h"
#include "core/error.h"

namespace tavrin {
class SecretSet;
}

namespace tavrin::registry {

// A connection string as a ConnectionConfig:
// - "sqlite:///path/to.db": Database and DSN are the decoded path;
// - "postgres://user:pass@host:port/db?sslmode=...", "mysql://...": Host, Port,
//   Username, Password (decoded), Database (the path without its leading "/"),
//   SSLMode from the first sslmode parameter, and DSN the text as given;
// - "mongodb://..." and "mongodb+srv://..." (any letter case, several hosts
//   allowed): Type "mongodb", DSN the text as given, Database from the path;
// - "postgresql://..." as "postgres://...";
// - MySQL's native "user[:password]@tcp(host:port)/db" (or "@unix(path)"):
//   Type "mysql", the fields it names, DSN the text as given.
// The scheme is matched case-insensitively; other schemes fail with
// `unknown scheme "x" in connection string`.
Result<adapters::ConnectionConfig> ParseConnectionString(std::string_view dsn);

// A connection record and its DSN, read once.
class Connection {
 public:
  explicit Connection(adapters::ConnectionConfig config);

  const adapters::ConnectionConfig& config() const { return config_; }
  const adapters::ConnectionString& dsn() const { return dsn_; }
  // The record the DSN names on its own: ParseConnectionString of it.
  Result<adapters::ConnectionConfig> DSNConfig() const;

  // Fills the fields of a record whose DSN is a URL of its own engine from that
  // URL, where the record leaves them empty: host, port, user name, password,
  // database and TLS mode. A record sent with only its DSN (by a script through
  // the API) then connects where the URL says; adapters that build their own
  // connection from the fields (MySQL) would otherwise find no host. Fields
  // already set are kept, and other forms are left alone.
  void CompleteFromURL();

  // Whether the record can be used as typed: its DSN, when set, parses in a
  // form its engine reads (URL; keyword/value for PostgreSQL; the native form
  // for MySQL; a plain path for SQLite). kInvalid otherwise, with a message
  // that quotes nothing of the user information. An unknown scheme is not
  // refused here: the registry says so when an adapter is asked for.
  Result<> Validate() const;

  // Every text that may be the record's password: the password field and what
  // the DSN may hold as one (ConnectionString::passwords).
  const std::vector<std::string>& Secrets() const { return secrets_; }

  // The masked copy: password "***" (or "" when there is none), the DSN
  // redacted and cleared of every piece of its passwords that the redaction
  // left (a string stored with an unencoded "@" keeps one after the first "@").
  adapters::ConnectionConfig Masked() const;

  // A driver or tool message with the connection's secrets taken out: the raw
  // connection string becomes its redacted form, the connection's passwords and
  // their pieces "***", then every other known secret (KnownSecrets) likewise.
  std::string Scrub(std::string text) const;

 private:
  void collectSecrets();

  adapters::ConnectionConfig config_;
  adapters::ConnectionString dsn_;
  std::vector<std::string> secrets_;
  std::shared_ptr<const SecretSet> own_;  // secrets_ and their forms
};

// Adds the connection's secrets to KnownSecrets(), so that no error text the
// process writes afterwards carries one out.
void RememberSecrets(const Connection& c);

// A project with both connection records masked.
adapters::Project MaskProject(const adapters::Project& p);

}  // namespace tavrin::registry
