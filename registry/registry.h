// The one place that knows which database engines exist: adapter type names to
// factories of fresh, unconnected adapters, and connection strings to
// ConnectionConfig records.
//
// The tables are fixed when the program is built and never change, so every
// function here may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "adapters/adapter.h"
#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::registry {

// A new source adapter for a type name ("postgres", "mysql", "sqlite",
// "mongodb"), looked up case-sensitively. Unknown names fail with
// `unsupported source adapter "x" (supported: ...)`.
Result<std::unique_ptr<adapters::SourceAdapter>> NewSource(std::string_view adapter_type);
// Likewise for targets (there is no MongoDB target): `unsupported target adapter "x" (supported: ...)`.
Result<std::unique_ptr<adapters::TargetAdapter>> NewTarget(std::string_view adapter_type);

// The known type names, sorted and joined by ", ".
std::string SupportedTypes();
// Whether a (lower-case) type name is one of them.
bool IsKnownType(std::string_view name);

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

}  // namespace tavrin::registry
