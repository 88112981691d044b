#include "api/handlers/redact.h"

#include <cctype>

#include "core/strings.h"

namespace tavrin::api {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kUserInfoMask = "***:***";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// prefix + "***:***@" + the rest after the last "@"; unchanged without "@".
std::string maskUserInfo(std::string_view uri, std::string_view prefix) {
  const auto rest = uri.substr(prefix.size());
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string out(prefix);
  out += kUserInfoMask;
  out += rest.substr(at);
  return out;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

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

std::string maskPasswordValues(std::string_view s) {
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

std::string redactMongoURI(std::string_view uri) {
  const std::string_view prefix = startsWith(uri, "mongodb+srv://") ? "mongodb+srv://" : "mongodb://";
  return maskUserInfo(uri, prefix);
}

std::string redactPostgresURI(std::string_view uri) {
  const std::string_view prefix = startsWith(uri, "postgresql://") ? "postgresql://" : "postgres://";
  return maskUserInfo(uri, prefix);
}

std::string redactDSN(std::string_view dsn) {
  if (dsn.empty()) return {};
  // Keyword and query-parameter passwords first, so that no later rule keeps them.
  const std::string masked = maskPasswordValues(dsn);
  const std::string_view s = masked;
  if (startsWith(s, "mongodb://") || startsWith(s, "mongodb+srv://")) return redactMongoURI(s);
  if (startsWith(s, "postgres://") || startsWith(s, "postgresql://")) return redactPostgresURI(s);
  const auto at = s.rfind('@');
  if (at == std::string_view::npos) return masked;
  return std::string(kUserInfoMask) + std::string(s.substr(at));
}

adapters::ConnectionConfig maskConnection(const adapters::ConnectionConfig& c) {
  adapters::ConnectionConfig out = c;
  out.password = c.password.empty() ? "" : std::string(kMask);
  out.dsn = redactDSN(c.dsn);
  return out;
}

adapters::Project maskProject(const adapters::Project& p) {
  adapters::Project out = p;
  out.source_config = maskConnection(p.source_config);
  out.target_config = maskConnection(p.target_config);
  return out;
}

// The hints are tested in order and the first match wins. Besides the usual
// texts, each rule knows how libpq and the MariaDB client word the same failure
// ("Connection refused", "could not translate host name", "Unknown server
// host", "Access denied for user", "Unknown database", "timeout expired").
std::string friendlyConnectError(std::string_view text) {
  struct Rule {
    bool (*matches)(std::string_view);
    std::string_view hint;
  };
  static constexpr Rule kRules[] = {
      {[](std::string_view t) {
         return (contains(t, "does not exist") && (contains(t, "3D000") || contains(t, "database"))) ||
                contains(t, "Unknown database");
       },
       " — create the database first: CREATE DATABASE <name>;"},
      {[](std::string_view t) { return contains(t, "pg_hba.conf") || contains(t, "SSL off"); },
       " — add ?sslmode=require to the DSN"},
      {[](std::string_view t) {
         return contains(t, "authentication failed") || contains(t, "password authentication") ||
                contains(t, "Access denied for user");
       },
       " — check the username and password"},
      {[](std::string_view t) { return contains(t, "connection refused") || contains(t, "Connection refused"); },
       " — check that the host and port are correct and the server is running"},
      {[](std::string_view t) {
         return contains(t, "no such host") || contains(t, "hostname") || contains(t, "could not translate host name") ||
                contains(t, "Unknown MySQL server host") || contains(t, "Unknown server host");
       },
       " — check the hostname"},
      {[](std::string_view t) {
         return contains(t, "i/o timeout") || contains(t, "context deadline") || contains(t, "timeout expired") ||
                contains(t, "Connection timed out");
       },
       " — connection timed out, check firewall rules or network connectivity"},
  };
  std::string out(text);
  for (const auto& rule : kRules) {
    if (rule.matches(text)) {
      out += rule.hint;
      break;
    }
  }
  return out;
}

}  // namespace tavrin::api

namespace tavrin::api {

namespace {
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}
}  // namespace

std::string scrubCredentials(std::string text, const adapters::ConnectionConfig& c) {
  constexpr size_t kMinSecret = 4;
  if (!c.dsn.empty()) replaceAll(text, c.dsn, redactDSN(c.dsn));
  if (c.password.size() >= kMinSecret) replaceAll(text, c.password, "***");
  return text;
}

}  // namespace tavrin::api

namespace tavrin::api {

namespace {

class ScrubbingHandler : public LogHandler {
 public:
  ScrubbingHandler(std::shared_ptr<LogHandler> next, adapters::ConnectionConfig source,
                   adapters::ConnectionConfig target)
      : next_(std::move(next)), source_(std::move(source)), target_(std::move(target)) {}

  bool Enabled(LogLevel level) const override { return next_ && next_->Enabled(level); }

  Result<> Handle(const LogRecord& record) override {
    LogRecord r = record;
    r.message = scrub(std::move(r.message));
    for (auto& a : r.attrs) scrubValue(a.value);
    return next_->Handle(r);
  }

  std::shared_ptr<LogHandler> WithAttrs(const std::vector<LogAttr>& attrs) const override {
    std::vector<LogAttr> clean = attrs;
    for (auto& a : clean) scrubValue(a.value);
    return std::make_shared<ScrubbingHandler>(next_->WithAttrs(clean), source_, target_);
  }

  std::shared_ptr<LogHandler> WithGroup(const std::string& name) const override {
    return std::make_shared<ScrubbingHandler>(next_->WithGroup(name), source_, target_);
  }

 private:
  std::string scrub(std::string s) const { return scrubCredentials(scrubCredentials(std::move(s), source_), target_); }
  void scrubValue(LogValue& v) const {
    if (auto* s = std::get_if<std::string>(&v)) *s = scrub(std::move(*s));
    else if (auto* list = std::get_if<std::vector<std::string>>(&v))
      for (auto& item : *list) item = scrub(std::move(item));
  }

  std::shared_ptr<LogHandler> next_;
  adapters::ConnectionConfig source_;
  adapters::ConnectionConfig target_;
};

}  // namespace

Logger scrubbingLogger(const Logger& base, const adapters::ConnectionConfig& source,
                       const adapters::ConnectionConfig& target) {
  if (!base.handler()) return base;
  return Logger(std::make_shared<ScrubbingHandler>(base.handler(), source, target));
}

}  // namespace tavrin::api
