// Connection strings. The only translation unit that includes Boost.URL.
#include "registry/connection_string.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/secrets.h"
#include "core/strings.h"
#include "registry/registry.h"

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;

constexpr std::string_view kMask = "***";
constexpr std::string_view kUserInfoMask = "***:***";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL part; fails on a malformed escape, which the
// message quotes (callers decoding user information drop the message).
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
      return Fail(ErrorKind::kInvalid, "invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Decodes what it can and keeps malformed escapes as typed.
std::string percentDecodeLenient(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text after "scheme://", or nullopt when there is no "://".
std::optional<std::string_view> afterScheme(std::string_view s) {
  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  return s.substr(sep + 3);
}

// A URL whose user information holds an unencoded "@", "/", "?" or "#" is read
// one way by the client libraries and another by URL parsers, and either way
// part of the password ends up in the host or the path. Such strings are
// refused; the message names the characters, not the text.
Result<> checkUserInfo(std::string_view dsn) {
  auto rest = afterScheme(dsn);
  if (!rest) return {};
  const size_t end = rest->find_first_of("/?#");
  const std::string_view authority = rest->substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest->substr(end);
  const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  const size_t at = authority.find('@');
  bool ambiguous = (at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos) ||
                   (at == std::string_view::npos && path.find('@') != std::string_view::npos);
  // An "@" in a query parameter's name, or in a fragment, is a password cut
  // short by its "?" or "#"; "@" in a parameter's value is allowed.
  const size_t hash = tail.find('#');
  if (hash != std::string_view::npos && tail.find('@', hash) != std::string_view::npos) ambiguous = true;
  if (const size_t q = tail.find('?'); q != std::string_view::npos && q < hash) {
    for (const auto& param : Split(tail.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1), "&")) {
      const size_t param_at = param.find('@');
      if (param_at != std::string::npos && param_at < param.find('=')) ambiguous = true;
    }
  }
  if (ambiguous)
    return Fail(ErrorKind::kInvalid,
                "invalid connection string: the user name or password holds an unencoded \"@\", \"/\", \"?\" or "
                "\"#\" (write them as %40, %2F, %3F and %23)");
  if (at != std::string_view::npos) {
    if (auto r = percentDecode(authority.substr(0, at)); !r)
      return Fail(ErrorKind::kInvalid, "invalid connection string: invalid URL escape in the user name or password");
  }
  return {};
}

// MongoDB strings may list several hosts ("mongodb://h1:1,h2:2/db"), which no
// generic URL parser accepts, and the MongoDB client reads them itself from the
// DSN. So only the database name after the host list is taken out here.
Result<ConnectionConfig> parseMongoDBConnectionString(std::string_view dsn) {
  auto fail = [](Error e) { return Wrap(std::move(e), "invalid mongodb connection string"); };
  for (char c : dsn) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(Error(ErrorKind::kInvalid, "invalid control character in URL"));
  }
  if (auto r = checkUserInfo(dsn); !r) return Unexpected(std::move(r.error()));
  ConnectionConfig config;
  config.type = "mongodb";
  config.dsn = std::string(dsn);
  std::string_view rest = dsn.substr(dsn.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return config;
  auto database = percentDecode(rest.substr(slash + 1));
  if (!database) return fail(std::move(database.error()));
  config.database = std::move(*database);
  return config;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One keyword/value pair of the PostgreSQL form.
struct KeyValue {
  std::string key, value;
  std::string_view text;  // the pair as typed
};

// Splits "key = value key='quoted \' value'" into its pairs; fails on a pair
// without "=" or an unclosed quote (without quoting the value).
Result<std::vector<KeyValue>> parseKeywordValue(std::string_view s) {
  std::vector<KeyValue> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t begin = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    KeyValue kv;
    kv.key = std::string(s.substr(begin, i - begin));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (kv.key.empty() || i >= s.size() || s[i] != '=')
      return Fail(ErrorKind::kInvalid, "invalid connection string: expected key=value pairs");
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\'') {
          closed = true;
          ++i;
          break;
        }
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        kv.value += s[i++];
      }
      if (!closed)
        return Fail(ErrorKind::kInvalid, "invalid connection string: unterminated quoted value of {}", kv.key);
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        kv.value += s[i++];
      }
    }
    kv.text = s.substr(begin, i - begin);
    out.push_back(std::move(kv));
  }
  return out;
}

bool isURLForm(std::string_view conn) { return conn.find("://") != std::string_view::npos; }

SplitConnStr splitURL(std::string_view conn) {
  SplitConnStr out;
  std::string s(conn);
  const size_t start = s.find("://") + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  // The first "@" ends the user information, as the client libraries read it.
  const size_t at = s.find('@', start);
  if (at != std::string::npos && at < end) {
    const size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) {
      out.password = percentDecodeLenient(std::string_view(s).substr(colon + 1, at - colon - 1));
      s.erase(colon, at - colon);
    }
  }
  const size_t q = s.find('?');
  if (q != std::string::npos) {
    std::vector<std::string> kept;
    for (const auto& param : Split(std::string_view(s).substr(q + 1), "&")) {
      const size_t eq = param.find('=');
      if (percentDecodeLenient(param.substr(0, eq)) == "password") {
        if (eq != std::string::npos) out.password = percentDecodeLenient(std::string_view(param).substr(eq + 1));
        continue;
      }
      kept.push_back(param);
    }
    s.erase(q);
    if (!kept.empty()) s += "?" + Join(kept, "&");
  }
  out.conn = std::move(s);
  return out;
}

SplitConnStr splitKeywordValue(std::string_view s) {
  SplitConnStr out;
  auto pairs = parseKeywordValue(s);
  if (!pairs) {
    // Unreadable: keep nothing that may be the password. What follows a
    // "password" keyword is dropped whole.
    const std::string lower = ToLower(s);
    const size_t key = lower.find("password");
    out.conn = std::string(TrimSpace(s.substr(0, key == std::string::npos ? s.size() : key)));
    if (key != std::string::npos) {
      std::string_view v = s.substr(key + 8);
      v = TrimSpace(v);
      if (v.starts_with('=')) v = TrimSpace(v.substr(1));
      out.password = std::string(v);
    }
    return out;
  }
  std::vector<std::string> kept;
  for (const auto& kv : *pairs) {
    if (kv.key == "password") out.password = kv.value;
    else kept.emplace_back(kv.text);
  }
  out.conn = Join(kept, " ");
  return out;
}

// What follows the first ":" of a user-information text, or "".
std::string passwordPart(std::string_view userinfo) {
  const size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
}

// prefix + "***:***" + the rest from the first "@"; unchanged without "@".
std::string maskUserInfo(std::string_view uri, std::string_view prefix) {
  const auto rest = uri.substr(prefix.size());
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(prefix);
  out += kUserInfoMask;
  out += rest.substr(at);
  return out;
}

// Whether "password" starts at `pos` as a key: after the start, blank, '?', '&'
// or ';', and followed (after blanks) by '='. Returns the position of the value.
bool passwordKeyAt(std::string_view s, size_t pos, size_t* value_pos, char* opener) {
  constexpr std::string_view kKey = "password";
  if (pos + kKey.size() > s.size() || ToLower(s.substr(pos, kKey.size())) != kKey) return false;
  char before = pos == 0 ? ' ' : s[pos - 1];
  if (!(isSpace(before) || before == '?' || before == '&' || before == ';')) return false;
  size_t i = pos + kKey.size();
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return false;
  ++i;
  while (i < s.size() && isSpace(s[i]) && before != '?' && before != '&') ++i;
  *value_pos = i;
  *opener = before;
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

Result<ConnectionConfig> ParseConnectionString(std::string_view dsn) {
  const std::string lower = ToLower(dsn);
  if (lower.starts_with("mongodb://") || lower.starts_with("mongodb+srv://")) return parseMongoDBConnectionString(dsn);

  if (auto r = checkUserInfo(dsn); !r) return Unexpected(std::move(r.error()));
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(dsn.data(), dsn.size()));
  if (!parsed) return Fail(ErrorKind::kInvalid, "invalid connection string: {}", parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  // After an authority the path must be empty or begin with "/"; Boost.URL 1.81
  // accepts "h:12a/db" as port 12 and path "a/db".
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
    return Fail(ErrorKind::kInvalid, "invalid connection string: invalid port or path after host");

  const std::string scheme = ToLower(std::string_view(url.scheme().data(), url.scheme().size()));
  if (!IsKnownType(scheme)) return Fail(ErrorKind::kInvalid, "unknown scheme {} in connection string", Quote(scheme));

  ConnectionConfig config;
  config.type = scheme;
  config.host = url.host_address();
  if (url.has_userinfo()) {
    config.username = url.user();
    if (url.has_password()) config.password = url.password();
  }
  if (url.has_port() && !url.port().empty()) {
    const auto port = url.port();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size())
      return Fail(ErrorKind::kInvalid, "invalid port {}: {}", Quote(std::string_view(port.data(), port.size())),
                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    config.port = n;
  }
  // Without an authority a path must start with "/" to count: "sqlite:file.db" is
  // an opaque string with no path at all.
  std::string path = url.path();
  if (!url.has_authority() && !path.starts_with('/')) path.clear();
  if (scheme == "sqlite") {
    config.database = path;
    config.dsn = std::move(path);
    return config;
  }
  config.database = path.starts_with('/') ? path.substr(1) : path;
  config.dsn = std::string(dsn);
  // The query is split here: Boost.URL 1.81 reads past the end of the text
  // when it walks the parameters of an empty query followed by a fragment
  // ("db?#x?sslmode=a").
  if (url.has_query()) {
    for (const auto& part : Split(std::string_view(url.encoded_query().data(), url.encoded_query().size()), "&")) {
      const size_t eq = part.find('=');
      if (percentDecodeLenient(std::string_view(part).substr(0, eq)) != "sslmode") continue;
      if (eq != std::string::npos && eq + 1 < part.size()) config.ssl_mode = percentDecodeLenient(part.substr(eq + 1));
      break;
    }
  }
  return config;
}

void CompleteFromURL(ConnectionConfig& config) {
  if (config.dsn.empty() || !isURLForm(config.dsn)) return;
  auto parsed = ParseConnectionString(config.dsn);
  if (!parsed || parsed->type != config.type) return;
  for (auto [field, from] : {std::pair{&config.host, &parsed->host}, {&config.username, &parsed->username},
                             {&config.password, &parsed->password}, {&config.database, &parsed->database},
                             {&config.ssl_mode, &parsed->ssl_mode}})
    if (field->empty()) *field = *from;
  if (config.port == 0) config.port = parsed->port;
}

Result<> ValidateConnection(const ConnectionConfig& config) {
  const std::string& dsn = config.dsn;
  if (dsn.empty()) return {};
  if (isURLForm(dsn)) {
    // An unknown scheme is reported by the registry when an adapter is asked
    // for; here only a string that cannot be read is refused. The scheme is
    // checked after the syntax, so that error means the syntax was sound.
    auto r = ParseConnectionString(dsn);
    if (!r && !r.error().message().starts_with("unknown scheme")) return Unexpected(std::move(r.error()));
    return {};
  }
  if (config.type == "sqlite") return {};
  if (config.type == "postgres") {
    if (auto r = parseKeywordValue(dsn); !r) return Unexpected(std::move(r.error()));
    return {};
  }
  if (config.type == "mysql") {
    // user[:password]@protocol(address)/database[?params]: the client splits at
    // the last "/" and the last "@" before it.
    const size_t slash = dsn.rfind('/');
    if (slash == std::string::npos)
      return Fail(ErrorKind::kInvalid, "invalid connection string: expected user:password@tcp(host:port)/database");
    return {};
  }
  return Fail(ErrorKind::kInvalid, "invalid connection string: expected a URL such as {}://host/database",
              config.type.empty() ? "postgres" : config.type);
}

SplitConnStr SplitPassword(std::string_view conn) {
  return isURLForm(conn) ? splitURL(conn) : splitKeywordValue(conn);
}

std::vector<std::string> PasswordsOf(const ConnectionConfig& config) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(config.password);
  const std::string_view dsn = config.dsn;
  if (dsn.empty()) return out;
  add(SplitPassword(dsn).password);
  // The lenient reading: the user information runs to the last "@" (of the
  // whole text for the URL forms, as a password may hold "/" or "?").
  const std::string_view rest = afterScheme(dsn).value_or(dsn);
  const size_t first_at = rest.find('@');
  const size_t last_at = rest.rfind('@');
  if (first_at != std::string_view::npos) {
    add(passwordPart(rest.substr(0, first_at)));
    add(passwordPart(rest.substr(0, last_at)));
  }
  // A keyword/value password in any letter case.
  if (!isURLForm(dsn)) {
    if (auto pairs = parseKeywordValue(dsn)) {
      for (const auto& kv : *pairs)
        if (ToLower(kv.key) == "password") add(kv.value);
    }
  }
  return out;
}

void RememberSecrets(const ConnectionConfig& config) {
  for (const auto& p : PasswordsOf(config)) KnownSecrets().Add(p);
}

std::string MaskPasswordValues(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t value_pos = 0;
    char opener = 0;
    if (!passwordKeyAt(s, i, &value_pos, &opener)) {
      out += s[i++];
      continue;
    }
    out += s.substr(i, value_pos - i);
    out += kMask;
    size_t j = value_pos;
    if (opener == '?' || opener == '&') {
      // URL query parameter: up to the next parameter or the fragment.
      while (j < s.size() && s[j] != '&' && s[j] != '#') ++j;
    } else if (opener == ';') {
      while (j < s.size() && s[j] != ';') ++j;
    } else if (j < s.size() && s[j] == '\'') {
      // Keyword/value with a quoted value: backslash escapes, up to the closing quote.
      ++j;
      while (j < s.size() && s[j] != '\'') j += (s[j] == '\\' && j + 1 < s.size()) ? 2 : 1;
      if (j < s.size()) ++j;
    } else {
      while (j < s.size() && !isSpace(s[j])) ++j;
    }
    i = j;
  }
  return out;
}

std::string RedactMongoURI(std::string_view uri) {
  const std::string_view prefix = uri.starts_with("mongodb+srv://") ? "mongodb+srv://" : "mongodb://";
  return maskUserInfo(uri, prefix);
}

std::string RedactPostgresURI(std::string_view uri) {
  const std::string_view prefix = uri.starts_with("postgresql://") ? "postgresql://" : "postgres://";
  return maskUserInfo(uri, prefix);
}

std::string RedactDSN(std::string_view dsn) {
  if (dsn.empty()) return {};
  // Keyword and query-parameter passwords first, so that no later rule keeps them.
  const std::string masked = MaskPasswordValues(dsn);
  const std::string_view s = masked;
  if (s.starts_with("mongodb://") || s.starts_with("mongodb+srv://")) return RedactMongoURI(s);
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) return RedactPostgresURI(s);
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return masked;
  return std::string(kUserInfoMask) + std::string(s.substr(at));
}

ConnectionConfig MaskConnection(const ConnectionConfig& c) {
  ConnectionConfig out = c;
  out.password = c.password.empty() ? "" : std::string(kMask);
  // A malformed string stored before such strings were refused can keep a
  // piece of its password after the first "@"; its pieces go as well.
  SecretSet own;
  for (const auto& p : PasswordsOf(c)) own.Add(p);
  out.dsn = own.Scrub(RedactDSN(c.dsn));
  return out;
}

adapters::Project MaskProject(const adapters::Project& p) {
  adapters::Project out = p;
  out.source_config = MaskConnection(p.source_config);
  out.target_config = MaskConnection(p.target_config);
  return out;
}

std::string ScrubConnection(std::string text, const ConnectionConfig& c) {
  if (!c.dsn.empty()) replaceAll(text, c.dsn, RedactDSN(c.dsn));
  SecretSet own;
  for (const auto& p : PasswordsOf(c)) own.Add(p);
  return ScrubSecrets(own.Scrub(std::move(text)));
}

}  // namespace tavrin::registry
