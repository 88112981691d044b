// MySQL's native connection string as a connection record, apart from the
// adapter itself, so that reading a user's connection string needs no client
// library.
#pragma once

#include <string_view>

#include "adapters/records.h"
#include "core/error.h"

namespace tavrin::adapters::mysql {

// The record a native connection string names ("user[:password]@tcp(host:port)/db",
// "user@unix(/path.sock)/db", the password optional): type "mysql", the user,
// password, host, port and database it holds, and the string itself as DSN.
// kInvalid, quoting nothing left of its last "@", when it cannot be read.
Result<ConnectionConfig> NativeConfig(std::string_view dsn);

}  // namespace tavrin::adapters::mysql
