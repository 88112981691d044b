#include "adapters/mysql/dsn.h"

#include "clients/mysql/dsn.h"

namespace tavrin::adapters::mysql {

Result<ConnectionConfig> NativeConfig(std::string_view dsn) {
  auto args = clients::mysql::ParseDSN(dsn);
  if (!args) return Unexpected(std::move(args.error()));
  ConnectionConfig c;
  c.type = "mysql";
  c.username = args->user;
  c.password = args->password;
  if (args->socket.empty()) {
    c.host = args->host;
    c.port = args->port;
  }
  c.database = args->database;
  c.dsn = std::string(dsn);
  return c;
}

}  // namespace tavrin::adapters::mysql
