// Pieces of the native PostgreSQL schema path, exposed for its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/records.h"

namespace tavrin::adapters::postgres {

// One statement group of a post-data dump.
struct DdlBlock {
  std::string name;
  std::string type;  // as the dump's header gives it: "INDEX", "FK CONSTRAINT", ...
  std::string sql;   // the statement lines, trimmed
};

struct PgDumpHeader {
  std::string name, type, schema;
};

// The kept statement groups (indexes, constraints, triggers, rules) of a dump,
// in dump order; session settings and other object types are dropped.
std::vector<DdlBlock> parsePgDumpBlocks(std::string_view dump);

// The positions of `blocks` in the order of the phases they run in, each
// phase's statements concurrently: indexes and the tables' own constraints,
// then foreign keys, then triggers and rules; dump order within a phase.
std::vector<std::vector<size_t>> postDataPhases(const std::vector<DdlBlock>& blocks);

// A foreign key of the dump in two steps: added without checking the rows,
// which is instant (though it locks the referenced table against other keys
// being added), then validated, which scans the rows under locks that let
// other validations run at once; and the statement that drops it again.
struct SplitForeignKey {
  std::string add, validate, drop;
};
// Empty unless `sql` is pg_dump's statement for a foreign key that is valid in
// the source (one marked NOT VALID there stays one statement).
std::optional<SplitForeignKey> splitForeignKey(const std::string& sql);

// Reads "-- Name: x; Type: INDEX; Schema: public; Owner: -"; nullopt unless both
// a name and a type are present.
std::optional<PgDumpHeader> parsePgDumpHeader(std::string_view line);

// The connection text for the tools and the client: the DSN verbatim, or a URL
// built from the fields (user, password and database percent-encoded).
std::string pgConnStr(const adapters::ConnectionConfig& config);

// How a tool reaches a database: the connection text (pgConnStr) without its
// password, and the environment for the process: this process's own, with
// PGPASSWORD set to the password (the one inside the connection text first,
// then the configuration's field) when there is one. The password never
// appears among a process's arguments, which other users can read.
struct ToolConnection {
  std::string conn;
  std::vector<std::string> env;
};
ToolConnection toolConnection(const adapters::ConnectionConfig& config);

}  // namespace tavrin::adapters::postgres
