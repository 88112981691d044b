#include "registry/registry.h"

#include <functional>
#include <map>

#include "adapters/mongo/source.h"
#include "adapters/mysql/mysql.h"
#include "adapters/postgres/postgres.h"
#include "adapters/sqlite/source.h"
#include "adapters/sqlite/target.h"
#include "core/strings.h"

namespace tavrin::registry {
namespace {

using adapters::SourceAdapter;
using adapters::TargetAdapter;
using SourceFactory = std::function<Result<std::unique_ptr<SourceAdapter>>()>;
using TargetFactory = std::function<Result<std::unique_ptr<TargetAdapter>>()>;

const std::map<std::string, SourceFactory, std::less<>>& sources() {
  static const std::map<std::string, SourceFactory, std::less<>> table = {
      {"postgres", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::postgres::NewSource(); }},
      {"mysql", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::mysql::NewSource(); }},
      {"sqlite", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::sqlite::NewSource(); }},
      {"mongodb", []() -> Result<std::unique_ptr<SourceAdapter>> { return adapters::mongo::NewSource(); }},
  };
  return table;
}

const std::map<std::string, TargetFactory, std::less<>>& targets() {
  static const std::map<std::string, TargetFactory, std::less<>> table = {
      {"postgres", []() -> Result<std::unique_ptr<TargetAdapter>> { return adapters::postgres::NewTarget(); }},
      {"mysql", []() -> Result<std::unique_ptr<TargetAdapter>> { return adapters::mysql::NewTarget(); }},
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
