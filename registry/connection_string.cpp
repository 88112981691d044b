#include "registry/connection_string.h"

#include <algorithm>

#include "adapters/mysql/dsn.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "registry/registry.h"

namespace tavrin::registry {
namespace {

using adapters::ConnectionConfig;
using adapters::ConnectionString;

constexpr std::string_view kMask = "***";

// The record a URL names, or why it names none: a syntax error, an unknown
// scheme, then a bad port (reported only for a scheme that names an adapter).
Result<ConnectionConfig> configOf(const ConnectionString& dsn) {
  const auto& url = dsn.url();
  if (!url) return Unexpected(url.error());
  if (!IsKnownType(url->scheme))
    return Fail(ErrorKind::kInvalid, "unknown scheme {} in connection string", Quote(url->scheme));
  if (url->port_error) return Unexpected(*url->port_error);
  return url->config;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

}  // namespace

Result<ConnectionConfig> ParseConnectionString(std::string_view dsn) {
  // MySQL's native form names its protocol where a URL has its scheme.
  if (dsn.find("://") == std::string_view::npos) {
    for (std::string_view net : {"tcp(", "unix("})
      if (dsn.starts_with(net) || dsn.find("@" + std::string(net)) != std::string_view::npos)
        return adapters::mysql::NativeConfig(dsn);
  }
  return configOf(ConnectionString::Read(dsn));
}

Connection::Connection(ConnectionConfig config)
    : config_(std::move(config)), dsn_(ConnectionString::Read(config_.dsn)) {
  collectSecrets();
}

Result<ConnectionConfig> Connection::DSNConfig() const { return configOf(dsn_); }

void Connection::collectSecrets() {
  secrets_.clear();
  if (!config_.password.empty()) secrets_.push_back(config_.password);
  for (const auto& p : dsn_.passwords())
    if (std::find(secrets_.begin(), secrets_.end(), p) == secrets_.end()) secrets_.push_back(p);
  auto own = std::make_shared<SecretSet>();
  for (const auto& p : secrets_) own->Add(p);
  own_ = std::move(own);
}

void Connection::CompleteFromURL() {
  if (dsn_.empty() || !dsn_.IsURL()) return;
  auto parsed = DSNConfig();
  if (!parsed || parsed->type != config_.type) return;
  for (auto [field, from] : {std::pair{&config_.host, &parsed->host}, {&config_.username, &parsed->username},
                             {&config_.password, &parsed->password}, {&config_.database, &parsed->database},
                             {&config_.ssl_mode, &parsed->ssl_mode}})
    if (field->empty()) *field = *from;
  if (config_.port == 0) config_.port = parsed->port;
  collectSecrets();
}

Result<> Connection::Validate() const {
  if (dsn_.empty()) return {};
  if (dsn_.IsURL()) {
    // Only a string that cannot be read is refused; the scheme is checked
    // after the syntax, so that error means the syntax was sound.
    auto r = DSNConfig();
    if (!r && !r.error().message().starts_with("unknown scheme")) return Unexpected(std::move(r.error()));
    return {};
  }
  const std::string& type = config_.type;
  if (type == "sqlite") return {};
  if (type == "postgres") {
    if (!dsn_.pairs()) return Unexpected(dsn_.pairs().error());
    return {};
  }
  if (type == "mysql") {
    // user[:password]@protocol(address)/database[?params]: the client splits at
    // the last "/" and the last "@" before it.
    if (dsn_.text().rfind('/') == std::string::npos)
      return Fail(ErrorKind::kInvalid, "invalid connection string: expected user:password@tcp(host:port)/database");
    return {};
  }
  return Fail(ErrorKind::kInvalid, "invalid connection string: expected a URL such as {}://host/database",
              type.empty() ? "postgres" : type);
}

ConnectionConfig Connection::Masked() const {
  ConnectionConfig out = config_;
  out.password = config_.password.empty() ? "" : std::string(kMask);
  out.dsn = own_->Scrub(dsn_.redacted());
  return out;
}

std::string Connection::Scrub(std::string text) const {
  if (!dsn_.empty()) replaceAll(text, dsn_.text(), dsn_.redacted());
  return ScrubSecrets(own_->Scrub(std::move(text)));
}

void RememberSecrets(const Connection& c) {
  for (const auto& p : c.Secrets()) KnownSecrets().Add(p);
}

adapters::Project MaskProject(const adapters::Project& p) {
  adapters::Project out = p;
  out.source_config = Connection(p.source_config).Masked();
  out.target_config = Connection(p.target_config).Masked();
  return out;
}

}  // namespace tavrin::registry
