// The reader of pg_dump's post-data text: any output, however garbled, yields
// statement groups or none, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/postgres/native_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dump(reinterpret_cast<const char*>(data), size);
  (void)tavrin::adapters::postgres::parsePgDumpBlocks(dump);
  (void)tavrin::adapters::postgres::parsePgDumpHeader(dump.substr(0, dump.find('\n')));
  return 0;
}
