// Connection-string parsing: no input may crash a parser, and a password that
// a valid URL carries never survives its masking.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dsn(reinterpret_cast<const char*>(data), size);
  using tavrin::registry::Connection;
  auto parsed = tavrin::registry::ParseConnectionString(dsn);
  for (const char* type : {"postgres", "mysql", "sqlite", "mongodb"}) {
    tavrin::adapters::ConnectionConfig c;
    c.type = type;
    c.dsn = std::string(dsn);
    Connection conn(c);
    (void)conn.Validate();
    conn.CompleteFromURL();
    (void)conn.Scrub(std::string(dsn));
  }
  if (parsed && parsed->password.size() >= 4 && Connection(*parsed).Validate()) {
    tavrin::adapters::ConnectionConfig c;
    c.dsn = std::string(dsn);
    const std::string masked = Connection(c).Masked().dsn;
    if (masked.find(parsed->password) != std::string::npos) __builtin_trap();
  }
  return 0;
}
