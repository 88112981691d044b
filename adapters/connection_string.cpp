// Connection strings. The only translation unit that includes Boost.URL.
#include "adapters/connection_string.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/strings.h"

namespace tavrin::adapters {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kUserInfoMask = "***:***";

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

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
  if (at != std::string_view::npos && !PercentDecode(authority.substr(0, at)))
    return Fail(ErrorKind::kInvalid, "invalid connection string: invalid URL escape in the user name or password");
  return {};
}

using URLParts = ConnectionString::URLParts;

// The first "%" with its next two characters that is no valid escape.
std::string_view firstBadEscape(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return s.substr(i, 3);
  }
  return {};
}

// MongoDB strings may list several hosts ("mongodb://h1:1,h2:2/db"), which no
// generic URL parser accepts, and the MongoDB client reads them itself from the
// DSN. So only the database name after the host list is taken out here.
Result<URLParts> readMongoURL(std::string_view dsn) {
  auto fail = [](Error e) { return Wrap(std::move(e), "invalid mongodb connection string"); };
  for (char c : dsn) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(Error(ErrorKind::kInvalid, "invalid control character in URL"));
  }
  if (auto r = checkUserInfo(dsn); !r) return Unexpected(std::move(r.error()));
  URLParts out;
  out.scheme = "mongodb";
  out.config.type = "mongodb";
  out.config.dsn = std::string(dsn);
  std::string_view rest = dsn.substr(dsn.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return out;
  const std::string_view db = rest.substr(slash + 1);
  auto database = PercentDecode(db);
  if (!database) return fail(Error(ErrorKind::kInvalid, "invalid URL escape " + Quote(firstBadEscape(db))));
  out.config.database = std::move(*database);
  return out;
}

Result<URLParts> readURL(std::string_view dsn) {
  if (const std::string lower = ToLower(dsn); lower.starts_with("mongodb://") || lower.starts_with("mongodb+srv://"))
    return readMongoURL(dsn);

  if (auto r = checkUserInfo(dsn); !r) return Unexpected(std::move(r.error()));
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(dsn.data(), dsn.size()));
  if (!parsed) return Fail(ErrorKind::kInvalid, "invalid connection string: {}", parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  // After an authority the path must be empty or begin with "/"; Boost.URL 1.81
  // accepts "h:12a/db" as port 12 and path "a/db".
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
    return Fail(ErrorKind::kInvalid, "invalid connection string: invalid port or path after host");

  URLParts out;
  out.scheme = ToLower(std::string_view(url.scheme().data(), url.scheme().size()));
  // PostgreSQL's own clients take both spellings; the text stays as typed.
  if (out.scheme == "postgresql") out.scheme = "postgres";
  ConnectionConfig& config = out.config;
  config.type = out.scheme;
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
      out.port_error =
          Error(ErrorKind::kInvalid,
                fmt::format("invalid port {}: {}", Quote(std::string_view(port.data(), port.size())),
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    else
      config.port = n;
  }
  // Without an authority a path must start with "/" to count: "sqlite:file.db" is
  // an opaque string with no path at all.
  std::string path = url.path();
  if (!url.has_authority() && !path.starts_with('/')) path.clear();
  if (out.scheme == "sqlite") {
    // "sqlite://data/x.db" would name the file /x.db on a host "data": a
    // mistyped path, never what was meant.
    if (url.has_authority() && !config.host.empty() && ToLower(config.host) != "localhost")
      return Fail(ErrorKind::kInvalid,
                  "invalid connection string: {} after sqlite:// is read as a host — name the file by its absolute "
                  "path: sqlite:///path/to/file.db (three slashes)",
                  Quote(config.host));
    if (path.empty())
      return Fail(ErrorKind::kInvalid,
                  "invalid connection string: no file path — name the file by its absolute path: "
                  "sqlite:///path/to/file.db (three slashes)");
    config.host.clear();
    config.database = path;
    config.dsn = std::move(path);
    return out;
  }
  config.database = path.starts_with('/') ? path.substr(1) : path;
  config.dsn = std::string(dsn);
  // The query is split here: Boost.URL 1.81 reads past the end of the text
  // when it walks the parameters of an empty query followed by a fragment
  // ("db?#x?sslmode=a").
  if (url.has_query()) {
    for (const auto& part : Split(std::string_view(url.encoded_query().data(), url.encoded_query().size()), "&")) {
      const size_t eq = part.find('=');
      if (PercentDecodeLenient(std::string_view(part).substr(0, eq)) != "sslmode") continue;
      if (eq != std::string::npos && eq + 1 < part.size()) config.ssl_mode = PercentDecodeLenient(part.substr(eq + 1));
      break;
    }
  }
  return out;
}

// One keyword/value pair of the PostgreSQL form, with the pair as typed.
struct Pair {
  ConnectionString::KeyValue kv;
  std::string_view text;
};

// Splits "key = value key='quoted \' value'" into its pairs; fails on a pair
// without "=" or an unclosed quote (without quoting the value).
Result<std::vector<Pair>> readKeywordValue(std::string_view s) {
  std::vector<Pair> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t begin = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    Pair p;
    std::string& key = p.kv.key;
    std::string& value = p.kv.value;
    key = std::string(s.substr(begin, i - begin));
    while (i < s.size() && isSpace(s[i])) ++i;
    if (key.empty() || i >= s.size() || s[i] != '=')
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
        value += s[i++];
      }
      if (!closed) return Fail(ErrorKind::kInvalid, "invalid connection string: unterminated quoted value of {}", key);
    } else {
      while (i < s.size() && !isSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    p.text = s.substr(begin, i - begin);
    out.push_back(std::move(p));
  }
  return out;
}

struct SplitText {
  std::string conn, password;
};

SplitText splitURL(std::string_view conn) {
  SplitText out;
  std::string s(conn);
  const size_t start = s.find("://") + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  // The first "@" ends the user information, as the client libraries read it.
  const size_t at = s.find('@', start);
  if (at != std::string::npos && at < end) {
    const size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) {
      out.password = PercentDecodeLenient(std::string_view(s).substr(colon + 1, at - colon - 1));
      s.erase(colon, at - colon);
    }
  }
  const size_t q = s.find('?');
  if (q != std::string::npos) {
    std::vector<std::string> kept;
    for (const auto& param : Split(std::string_view(s).substr(q + 1), "&")) {
      const size_t eq = param.find('=');
      if (PercentDecodeLenient(param.substr(0, eq)) == "password") {
        if (eq != std::string::npos) out.password = PercentDecodeLenient(std::string_view(param).substr(eq + 1));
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

SplitText splitKeywordValue(std::string_view s, const Result<std::vector<Pair>>& pairs) {
  SplitText out;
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
  for (const auto& p : *pairs) {
    if (p.kv.key == "password") out.password = p.kv.value;
    else kept.emplace_back(p.text);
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

}  // namespace

ConnectionString ConnectionString::Read(std::string_view text) {
  ConnectionString cs;
  cs.text_ = std::string(text);
  cs.is_url_ = afterScheme(text).has_value();
  cs.url_ = readURL(text);
  cs.redacted_ = RedactDSN(text);
  if (text.empty()) return cs;

  SplitText split;
  if (cs.is_url_) {
    split = splitURL(text);
  } else {
    auto pairs = readKeywordValue(text);
    split = splitKeywordValue(text, pairs);
    if (pairs) {
      std::vector<KeyValue> kvs;
      for (auto& p : *pairs) kvs.push_back(std::move(p.kv));
      cs.pairs_ = std::move(kvs);
    } else {
      cs.pairs_ = Unexpected(std::move(pairs.error()));
    }
  }
  cs.password_ = std::move(split.password);
  cs.without_password_ = std::move(split.conn);

  auto add = [&](std::string s) {
    if (!s.empty() && std::find(cs.passwords_.begin(), cs.passwords_.end(), s) == cs.passwords_.end())
      cs.passwords_.push_back(std::move(s));
  };
  add(cs.password_);
  // The lenient reading: the user information runs to the last "@" (of the
  // whole text for the URL forms, as a password may hold "/" or "?").
  const std::string_view rest = afterScheme(text).value_or(text);
  const size_t first_at = rest.find('@');
  const size_t last_at = rest.rfind('@');
  if (first_at != std::string_view::npos) {
    add(passwordPart(rest.substr(0, first_at)));
    add(passwordPart(rest.substr(0, last_at)));
  }
  // A keyword/value password in any letter case.
  if (cs.pairs_) {
    for (const auto& kv : *cs.pairs_)
      if (ToLower(kv.key) == "password") add(kv.value);
  }
  return cs;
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

}  // namespace tavrin::adapters
