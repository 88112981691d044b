// The one place that knows which database engines exist: adapter type names to
// factories of fresh, unconnected adapters, and connection strings to
// ConnectionConfig records (connection_string.h).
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
#include "registry/connection_string.h"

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


}  // namespace tavrin::registry
