// Connection-string parsing. The only translation unit that includes Boost.URL.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <cstdint>

#include "core/strings.h"
#include "registry/registry.h"

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a URL part; fails on a malformed escape.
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

// MongoDB strings may list several hosts ("mongodb://h1:1,h2:2/db"), which no
// generic URL parser accepts, and the MongoDB client reads them itself from the
// DSN. So only the database name after the host list is taken out here.
Result<ConnectionConfig> parseMongoDBConnectionString(std::string_view dsn) {
  auto fail = [](Error e) { return Wrap(std::move(e), "invalid mongodb connection string"); };
  for (char c : dsn) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(Error(ErrorKind::kInvalid, "invalid control character in URL"));
  }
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

}  // namespace

Result<ConnectionConfig> ParseConnectionString(std::string_view dsn) {
  const std::string lower = ToLower(dsn);
  if (lower.starts_with("mongodb://") || lower.starts_with("mongodb+srv://")) return parseMongoDBConnectionString(dsn);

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
  for (const auto& param : url.params()) {
    if (param.key != "sslmode") continue;
    if (param.has_value && !param.value.empty()) config.ssl_mode = param.value;
    break;
  }
  return config;
}

}  // namespace tavrin::registry
