// The PostgreSQL-to-PostgreSQL schema path: pg_dump's pre-data section replayed
// with psql before the rows are copied, and its post-data statements (indexes,
// constraints, triggers, rules) executed one by one afterwards. When either tool
// is missing from the search path the path reports that it was not used and the
// run falls back to the adapters. Passwords reach the tools only through their
// environment, never through their argument lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapters/records.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::adapters::postgres {

// True when both pg_dump and psql are on the executable search path.
bool HasPgTools();

// Dumps the source's pre-data section and replays it on the target. Returns
// whether the native path was used (false when the tools are missing). A
// `snapshot` name that is not empty is the exported snapshot pg_dump reads in.
Result<bool> PgDumpPreData(const Context& ctx, bool recreate, const adapters::ConnectionConfig& source,
                           const adapters::ConnectionConfig& target, const std::string& snapshot = {});

// Dumps the source's post-data section and runs each kept statement on the
// target, announcing each through `announce` ("index:          name"). Every
// statement is attempted; the first failure is returned. Returns whether the
// native path was used.
Result<bool> PgDumpPostData(const Context& ctx, const adapters::ConnectionConfig& source,
                            const adapters::ConnectionConfig& target,
                            const std::function<void(const std::string& message)>& announce,
                            const std::string& snapshot = {});

}  // namespace tavrin::adapters::postgres
