// The registry's type table for the fuzzing build, which leaves the adapters
// out: the connection-string functions ask only whether a scheme is known.
#include "registry/registry.h"

namespace tavrin::registry {

bool IsKnownType(std::string_view name) {
  return name == "postgres" || name == "mysql" || name == "sqlite" || name == "mongodb";
}

}  // namespace tavrin::registry
