#include "clients/mysql/dsn.h"

#include <charconv>

#include "core/strings.h"

namespace tavrin::clients::mysql {
namespace {

// Gives the errors here one kind and one prefix. The unexpected value converts to whichever Result
// type the caller returns.
std::unexpected<Error> invalid(std::string_view why) {
  return Fail(ErrorKind::kInvalid, "invalid mysql connection string: {}", why);
}

// `what` names the part for the message; the text itself is never quoted, as a
// malformed string may have put part of a password here.
Result<std::string> percentDecode(std::string_view s, std::string_view what) {
  auto decoded = PercentDecode(s);
  if (!decoded) return invalid(fmt::format("malformed percent escape in the {}", what));
  return std::move(*decoded);
}

// The match is exact and case-sensitive, so "True" or "yes" is an error.
Result<bool> parseBool(std::string_view name, std::string_view v) {
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return invalid(fmt::format("option {} takes true or false", name));
}

// A duration in whole seconds: "30s", "1500ms" (rounded up), "2m", "1h", or a
// bare number of seconds.
Result<int64_t> parseSeconds(std::string_view name, std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The unit is whatever follows the digits. In "1.5s" the number is 1 and the unit ".5s", which
  // matches none below and is refused.
  const std::string_view unit(end, v.data() + v.size() - end);
  if (ec != std::errc() || n < 0 || end == v.data())
    return invalid(fmt::format("option {} takes a duration such as 30s", name));
  if (unit.empty() || unit == "s") return n;
  // Rounding up keeps a short time-out from turning into 0: 1500 gives 2499 / 1000 = 2, and 1
  // gives 1000 / 1000 = 1.
  if (unit == "ms") return (n + 999) / 1000;
  if (unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  return invalid(fmt::format("option {} takes a duration such as 30s", name));
}

// UTC, Local, or a fixed offset (+hh:mm / -hh:mm), as the session time zone.
Result<std::string> parseZone(std::string_view v) {
  // A numeric offset works on any MySQL server, whereas a named zone needs the server's time zone
  // tables to be loaded. SYSTEM below is MySQL's name for the zone of the server's host.
  if (v == "UTC" || v == "utc") return std::string("+00:00");
  if (v == "Local") return std::string("SYSTEM");
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The size is tested first, so the fixed positions exist. Hours may go up to 14 and minutes up
  // to 59, so "+05:30" passes while "+15:00" and "+02:60" do not.
  if (v.size() == 6 && (v[0] == '+' || v[0] == '-') && digit(v[1]) && digit(v[2]) && v[3] == ':' && digit(v[4]) &&
      digit(v[5]) && (v[1] - '0') * 10 + (v[2] - '0') <= 14 && v[4] < '6')
    return std::string(v);
  return invalid("option loc takes UTC, Local or an offset such as +02:00");
}

// Expects a value that is already percent-decoded. Names are case-sensitive, a repeated option
// overwrites the earlier one, and an unknown name is an error, so a typing mistake does not go
// unnoticed.
Result<> parseOption(ConnectArgs& args, std::string_view name, std::string_view value) {
  if (name == "parseTime") {
    auto b = parseBool(name, value);
    if (!b) return Unexpected(std::move(b.error()));
    args.parse_time = *b;
  } else if (name == "loc") {
    auto z = parseZone(value);
    if (!z) return Unexpected(std::move(z.error()));
    args.time_zone = std::move(*z);
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    auto s = parseSeconds(name, value);
    if (!s) return Unexpected(std::move(s.error()));
    (name == "timeout" ? args.connect_timeout_seconds
                       : name == "readTimeout" ? args.read_timeout_seconds : args.write_timeout_seconds) = *s;
  } else if (name == "tls") {
    if (value == "true") args.tls = Tls::kVerify;
    else if (value == "false") args.tls = Tls::kOff;
    else if (value == "skip-verify") args.tls = Tls::kSkipVerify;
    else if (value == "preferred") args.tls = Tls::kPreferred;
    else return invalid("option tls takes true, false, skip-verify or preferred");
  } else if (name == "charset") {
    // The name is passed to the client library; keep it to a plain word.
    if (value.empty()) return invalid("option charset is empty");
    // The test sees the decoded value, so a character written as an escape is held to the same
    // rule: "%3B" arrives as ";" and is refused, while "utf8mb4" passes.
    for (char c : value)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
        return invalid("option charset takes a character set name");
    args.charset = std::string(value);
  } else {
    return invalid(fmt::format("unknown option {}", Quote(name)));
  }
  return {};
}

Result<> parseAddress(ConnectArgs& args, std::string_view net_addr) {
  if (net_addr.empty()) return {};  // tcp to 127.0.0.1:3306
  std::string_view net = net_addr;
  std::string_view addr;
  // In "tcp(db:3307)" the parenthesis is at 3 and the size is 12, so the address is the 12 - 3 - 2
  // = 7 characters "db:3307". Without parentheses the whole text is the protocol, and a bare "tcp"
  // keeps the default address.
  if (size_t open = net_addr.find('('); open != std::string_view::npos) {
    if (net_addr.back() != ')') return invalid("the address must end with \")\"");
    net = net_addr.substr(0, open);
    addr = net_addr.substr(open + 1, net_addr.size() - open - 2);
  }
  if (net == "unix") {
    if (addr.empty()) return invalid("unix() needs the socket's path");
    args.socket = std::string(addr);
    // The MySQL client library uses a Unix socket only when the host is "localhost" or unset; a
    // numeric address would make it connect over TCP.
    args.host = "localhost";
    return {};
  }
  if (net != "tcp") return invalid("unknown protocol (use tcp or unix)");
  if (addr.empty()) return {};
  std::string_view host = addr;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:3307" gives the host
  // "::1" and the rest ":3307".
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return invalid("unclosed \"[\" in the address");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("text after \"]\" in the address");
      port = rest.substr(1);
    }
  } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // The split is at the last colon, so a bare "::1" leaves ":" as the host and is caught here
    // instead of being read as port 1.
    if (host.find(':') != std::string_view::npos) return invalid("an IPv6 address must be written in brackets");
  }
  if (host.empty()) return invalid("the address has no host");
  args.host = std::string(host);
  // An empty port, as in "tcp(db:)", keeps the default.
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be digits, so "3306x" is refused because the number ends before the text
    // does.
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
      return invalid("invalid port in the address");
    args.port = n;
  }
  return {};
}

}  // namespace

Result<ConnectArgs> ParseDSN(std::string_view dsn) {
  ConnectArgs args;
  // The last "/" is used because a password or a socket path may contain others: in
  // "unix(/tmp/my.sock)/shop" it is the one before "shop".
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return invalid("missing \"/\" before the database name");
  // Everything right of the last "/" is database and options, where no "@" may
  // stand: one there means the "/" was part of a password.
  const std::string_view tail = dsn.substr(slash + 1);
  if (tail.find('@') != std::string_view::npos)
    return invalid("\"@\" after the last \"/\" (a database name or option value must percent-encode it)");
  const size_t question = tail.find('?');
  const std::string_view db = tail.substr(0, question);
  // Also catches a socket address with no database part: "unix(/tmp/my.sock)" is cut inside the
  // path and leaves "my.sock)" here.
  if (db.find_first_of("()") != std::string_view::npos)
    return invalid("parentheses in the database name must be percent-encoded");
  auto database = percentDecode(db, "database name");
  if (!database) return Unexpected(std::move(database.error()));
  args.database = std::move(*database);
  if (question != std::string_view::npos) {
    // Pairs are split before their values are decoded, so an escaped "&" or "=" stays part of the
    // value. Empty pairs, such as after a trailing "&", are skipped.
    for (const std::string& pair : Split(tail.substr(question + 1), "&")) {
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) return invalid(fmt::format("option {} has no value", Quote(pair)));
      auto value = percentDecode(std::string_view(pair).substr(eq + 1), "option values");
      if (!value) return Unexpected(std::move(value.error()));
      if (auto r = parseOption(args, std::string_view(pair).substr(0, eq), *value); !r) return Unexpected(r.error());
    }
  }

  const std::string_view head = dsn.substr(0, slash);
  // The last "@" ends the credentials, so a password may contain one: "app:p@ss@tcp(db)/shop"
  // still gives the address "tcp(db)". With no "@" the whole left side is the address.
  const size_t at = head.rfind('@');
  std::string_view net_addr = head;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = head.substr(0, at);
    net_addr = head.substr(at + 1);
    // The first colon ends the user name, so further colons belong to the password.
    const size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon), "user name");
    if (!user) return Unexpected(std::move(user.error()));
    args.user = std::move(*user);
    if (colon != std::string_view::npos) args.password = std::string(userinfo.substr(colon + 1));
  }
  if (auto r = parseAddress(args, net_addr); !r) return Unexpected(std::move(r.error()));
  return args;
}

}  // namespace tavrin::clients::mysql
