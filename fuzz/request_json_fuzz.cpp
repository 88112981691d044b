// JSON request bodies: the reader and the record decoders the project and
// migration endpoints use must turn any input into a value or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapters/records_json.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto parsed = tavrin::json::Parse(body);
  if (!parsed) return 0;
  tavrin::adapters::ConnectionConfig connection;
  (void)tavrin::adapters::FromJSON(*parsed, connection);
  tavrin::adapters::TransferConfig transfer;
  (void)tavrin::adapters::FromJSON(*parsed, transfer);
  tavrin::adapters::Project project;
  (void)tavrin::adapters::FromJSON(*parsed, project);
  if (parsed->is_object()) {
    for (const char* key : {"source_config", "target_config", "transfer_config"}) {
      auto it = parsed->find(key);
      if (it == parsed->end()) continue;
      (void)tavrin::adapters::FromJSON(*it, connection);
      (void)tavrin::adapters::FromJSON(*it, transfer);
    }
  }
  (void)tavrin::json::Dump(*parsed);
  return 0;
}
