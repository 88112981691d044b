// A connection string read once, and the masking rules for the credentials
// such strings carry.
//
// Forms: URLs ("postgres://user:pass@host:port/db?sslmode=..", "mysql://..",
// "sqlite:///path", "mongodb://..", "mongodb+srv://.."), PostgreSQL's
// keyword/value form ("host=h password='a b' dbname=d") and MySQL's native form
// ("user:pass@tcp(host:port)/db").
//
// User information ends at the first "@" after "scheme://", as the PostgreSQL
// and MongoDB client libraries read it; a password holding an unencoded "@",
// "/", "?" or "#" is therefore read differently by a client and by a URL parser,
// and such a string is marked unreadable rather than guessed at. Error texts of
// this file never quote any part of the user information.
//
// This reader knows the forms, not which engines exist: whether a URL's scheme
// names an adapter is the registry's to say (registry/connection_string.h,
// which also turns a string into a ConnectionConfig for users).
//
// Everything here is pure; a ConnectionString is an immutable value that may be
// shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::adapters {

class ConnectionString {
 public:
  // The URL reading of a string.
  struct URLParts {
    // Lower-cased; "mongodb" for both MongoDB forms.
    std::string scheme;
    // Type = scheme; for "sqlite", Database and DSN are the decoded path; for
    // the other schemes Host (an IPv6 address without brackets), Username and
    // Password (decoded), Database (the path without its leading "/"), SSLMode
    // (the first non-empty sslmode parameter) and DSN (the text as given); for
    // MongoDB, whose host lists no generic URL parser reads, Type, DSN and
    // Database only.
    ConnectionConfig config;
    // A port that is no number in range. It counts only once the scheme is
    // known to name an adapter, so it is kept apart from syntax errors.
    std::optional<Error> port_error;
  };

  // Reads `text` once, in every way the functions below need it.
  static ConnectionString Read(std::string_view text);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Whether the text has the "scheme://" form; otherwise it is keyword/value
  // text, MySQL's native form or a plain path.
  bool IsURL() const { return is_url_; }

  // The text read as a URL (RFC 3986; MongoDB strings by their own rules), or
  // why it cannot be one: kInvalid with "invalid connection string: ..." or
  // "invalid mongodb connection string: ...". Meaningful for any text: a text
  // without "://" may still be an opaque URL such as "sqlite:file.db".
  const Result<URLParts>& url() const { return url_; }

  // The text read as PostgreSQL keyword/value pairs ("key = 'quoted \' value'"),
  // or kInvalid when a pair has no "=" or a quote is not closed. Read for text
  // without "://" only; a URL gives an empty list.
  struct KeyValue {
    std::string key, value;
  };
  const Result<std::vector<KeyValue>>& pairs() const { return pairs_; }

  // The password a client library reads from the text (decoded; the last
  // "password" keyword or query parameter wins over the user information),
  // and the text with that password taken out, as handed to tools that take
  // the password apart.
  const std::string& password() const { return password_; }
  const std::string& without_password() const { return without_password_; }

  // Every text that may be the password: what a client library reads (first
  // "@"), what a lenient reader reads (last "@", across the whole text), query
  // and keyword passwords in any letter case. Empty entries are left out.
  const std::vector<std::string>& passwords() const { return passwords_; }

  // The text with its credentials masked (RedactDSN).
  const std::string& redacted() const { return redacted_; }

 private:
  std::string text_;
  bool is_url_ = false;
  Result<URLParts> url_ = URLParts{};
  Result<std::vector<KeyValue>> pairs_ = std::vector<KeyValue>{};
  std::string password_, without_password_;
  std::vector<std::string> passwords_;
  std::string redacted_;
};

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

}  // namespace tavrin::adapters
