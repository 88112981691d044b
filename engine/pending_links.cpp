// Temporary stand-ins for pieces being built elsewhere (the adapter registry and
// the native PostgreSQL path), weak so that the real definitions replace them.
#include <memory>
#include <string>

#include "adapters/adapter.h"
#include "engine/native.h"

namespace tavrin::registry {
__attribute__((weak)) Result<std::unique_ptr<adapters::SourceAdapter>> NewSource(const std::string& type) {
  return Fail("unknown source type {}", type);
}
__attribute__((weak)) Result<std::unique_ptr<adapters::TargetAdapter>> NewTarget(const std::string& type) {
  return Fail("unknown target type {}", type);
}
}  // namespace tavrin::registry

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
