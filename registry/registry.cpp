#include "registry/registry.h"

#include <functional>
#include <map>

#include "adapters/sqlite/source.h"
#include "adapters/sqlite/target.h"
#include "core/strings.h"

// The PostgreSQL, MySQL and MongoDB adapters are linked in when their libraries are part
// of the build (registry/CMakeLists.txt defines TAVRIN_HAVE_POSTGRES,
// TAVRIN_HAVE_MYSQL and TAVRIN_HAVE_MONGO then).
#ifdef TAVRIN_HAVE_POSTGRES
#include "adapters/postgres/postgres.h"
#endif
#ifdef TAVRIN_HAVE_MYSQL
#include "adapters/mysql/mysql.h"
#endif
#ifdef TAVRIN_HAVE_MONGO
#include "adapters/mongo/source.h"
#endif

namespace tavrin::registry {
namespace {

using adapters::SourceAdapter;
using adapters::TargetAdapter;
using SourceFactory = std::function<Result<std::unique_ptr<SourceAdapter>>()>;
using TargetFactory = std::function<Result<std::unique_ptr<TargetAdapter>>()>;

// A factory for an engine whose adapter is not compiled into this program.
template <class Adapter>
std::function<Result<std::unique_ptr<Adapter>>()> unavailable(std::string name) {
  return [name]() -> Result<std::unique_ptr<Adapter>> {
    return Fail(ErrorKind::kInvalid, "{} adapter is not available in this build", name);
  };
}

const std::map<std::string, SourceFactory, std::less<>>& sources() {
  static const std::map<std::string, SourceFactory, std::less<>> table = {
#ifdef TAVRIN_HAVE_POSTGRES
      {"postgres", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::postgres::NewSource(); }},
#else
      {"postgres", unavailable<SourceAdapter>("postgres")},
#endif
#ifdef TAVRIN_HAVE_MYSQL
      {"mysql", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::mysql::NewSource(); }},
#else
      {"mysql", unavailable<SourceAdapter>("mysql")},
#endif
      {"sqlite", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::sqlite::NewSource(); }},
#ifdef TAVRIN_HAVE_MONGO
      {"mongodb", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::mongo::NewSource(); }},
#else
      {"mongodb", unavailable<SourceAdapter>("mongodb")},
#endif
  };
  return table;
}

const std::map<std::string, TargetFactory, std::less<>>& targets() {
  static const std::map<std::string, TargetFactory, std::less<>> table = {
#ifdef TAVRIN_HAVE_POSTGRES
      {"postgres", []() -> Result<std::unique_ptr<TargetAdapter>> { return adapters::postgres::NewTarget(); }},
#else
      {"postgres", unavailable<TargetAdapter>("postgres")},
#endif
#ifdef TAVRIN_HAVE_MYSQL
      {"mysql", []() -> Result<std::unique_ptr<TargetAdapter>> { return adapters::mysql::NewTarget(); }},
#else
      {"mysql", unavailable<TargetAdapter>("mysql")},
#endif
      {"sqlite", []() -> Result<std::unique_ptr<TargetAdapter>> { return adapters::sqlite::NewTarget(); }},
  };
  return table;
}

}  // namespace

bool IsKnownType(std::string_view name) { return sources().contains(name); }

std::string SupportedTypes() {
  std::string out;
  for (const auto& [name, factory] : sources()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Result<std::unique_ptr<SourceAdapter>> NewSource(std::string_view adapter_type) {
  const auto& table = sources();
  auto it = table.find(adapter_type);
  if (it == table.end())
    return Fail(ErrorKind::kInvalid, "unsupported source adapter {} (supported: {})", Quote(adapter_type),
                SupportedTypes());
  return it->second();
}

Result<std::unique_ptr<TargetAdapter>> NewTarget(std::string_view adapter_type) {
  const auto& table = targets();
  auto it = table.find(adapter_type);
  if (it == table.end())
    return Fail(ErrorKind::kInvalid, "unsupported target adapter {} (supported: {})", Quote(adapter_type),
                SupportedTypes());
  return it->second();
}

}  // namespace tavrin::registry
