// The MySQL native connection string and the connection arguments it names.
//
// Form: [user[:password]@][net[(address)]]/database[?name=value&...]
//   net      "tcp" (address "host", "host:port" or "[ipv6]:port"; the default,
//            127.0.0.1:3306, when net and address are left out) or "unix"
//            (address: the socket's path)
//   options  parseTime (true|false), loc (UTC, Local or an offset such as
//            +02:00), timeout, readTimeout, writeTimeout (a number with the unit
//            ms, s, m or h), tls (true, false, skip-verify, preferred),
//            charset (a character set name)
//
// The string is read from the right, so the password needs no escaping: the
// database starts after the last "/", the user part ends at the last "@" before
// it, and the user name ends at the first ":". The user name, the database name
// and option values are percent-decoded (PercentEncode writes them); the password is taken as written. A
// string that does not fit is refused with a message that quotes nothing of what
// lies left of the last "@" (where a password may be).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::clients::mysql {

inline constexpr unsigned kDefaultPort = 3306;

enum class Tls {
  kOff,         // plain connection
  kPreferred,   // encrypted when the server offers it
  kSkipVerify,  // encrypted, the server's certificate not checked
  kVerify,      // encrypted, the server's certificate checked
};

struct ConnectArgs {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";  // tcp only
  unsigned port = kDefaultPort;    // tcp only
  std::string socket;              // unix only; empty for tcp
  std::string database;
  // Whether DATE/DATETIME/TIMESTAMP values are read as times (true) or as text.
  bool parse_time = false;
  // The session's time zone as an offset ("+00:00"), or "SYSTEM" for the local zone.
  std::string time_zone = "+00:00";
  int64_t connect_timeout_seconds = 0;  // 0: the client's default
  int64_t read_timeout_seconds = 0;
  int64_t write_timeout_seconds = 0;
  Tls tls = Tls::kOff;
  std::string charset = "utf8mb4";
};

Result<ConnectArgs> ParseDSN(std::string_view dsn);

}  // namespace tavrin::clients::mysql
