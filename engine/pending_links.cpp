// Temporary stand-in for the native PostgreSQL path while it is built elsewhere,
// weak so that the real definitions replace it.
#include <memory>
#include <string>

#include "adapters/adapter.h"
#include "engine/native.h"

namespace tavrin::engine {
__attribute__((weak)) bool HasPgTools() { return false; }
__attribute__((weak)) Result<bool> PgDumpPreData(const Context&, bool, const adapters::ConnectionConfig&,
                                                 const adapters::ConnectionConfig&) {
  return false;
}
__attribute__((weak)) Result<bool> PgDumpPostData(const Context&, int, const adapters::ConnectionConfig&,
                                                  const adapters::ConnectionConfig&,
                                                  const std::function<void(const std::string&)>&) {
  return false;
}
}  // namespace tavrin::engine
