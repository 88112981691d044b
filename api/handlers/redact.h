// Credential masking for everything that leaves the service (project answers,
// support bundles, log records), and the hints added to connection errors.
//
// Masking rules:
// - A password field becomes "***" when set and stays "" when empty.
// - A connection string loses its user information: "scheme://***:***@host...".
//   The user information ends at the last "@", so a password holding an
//   unencoded "@" is masked whole.
// - The value of a `password` keyword ("host=h password=secret",
//   "password='a b'") and of a `password` URL query parameter
//   ("...?sslmode=require&password=secret") becomes "***" as well.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adapters/records.h"

namespace tavrin::api {

// The connection string with its credentials masked; "" stays "".
std::string redactDSN(std::string_view dsn);
// The same for the two MongoDB schemes ("mongodb+srv://" tested first).
std::string redactMongoURI(std::string_view uri);
// The same for the two PostgreSQL schemes ("postgresql://" tested first).
std::string redactPostgresURI(std::string_view uri);
// Replaces the values of `password` keywords and query parameters with "***".
std::string maskPasswordValues(std::string_view text);

// The masked copy of a connection record: password "***" (or ""), DSN redacted.
adapters::ConnectionConfig maskConnection(const adapters::ConnectionConfig& c);
// A project with both connection records masked.
adapters::Project maskProject(const adapters::Project& p);

// The error text with at most one remedy hint appended (" — ...").
std::string friendlyConnectError(std::string_view error_text);

}  // namespace tavrin::api

namespace tavrin::api {

// An adapter or driver message with the connection's secrets taken out: the
// raw connection string becomes its redacted form and the password "***"
// (passwords shorter than 4 characters are left, as they would garble the text).
std::string scrubCredentials(std::string text, const adapters::ConnectionConfig& c);

}  // namespace tavrin::api

#include "core/log.h"

namespace tavrin::api {

// A logger whose records have the connections' secrets taken out of the message
// and of every text attribute (as scrubCredentials does), so that a driver
// message quoting a connection string cannot carry a password into the log.
Logger scrubbingLogger(const Logger& base, const adapters::ConnectionConfig& source,
                       const adapters::ConnectionConfig& target);

}  // namespace tavrin::api
