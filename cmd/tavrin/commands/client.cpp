#include "cmd/tavrin/commands/client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <httplib.h>

#include "core/json.h"
#include "core/strings.h"
#include "core/uuid.h"

namespace tavrin::cmd {

namespace {

// Connecting gives up after this long; an answer may take as long as the service
// needs (a preflight or a bundle waits for the databases), so reads wait an hour
// between bytes before giving up.
constexpr time_t kConnectTimeoutSeconds = 30;
constexpr time_t kReadTimeoutSeconds = 3600;

// "GET" -> "Get", as transport errors name the method.
std::string MethodWord(std::string_view method) {
  // The first byte is raised by ASCII arithmetic, which holds only for a method that starts with a
  // letter. An empty method stays empty.
  std::string out = ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Gives the reason that Do and Stream put after the method and URL. Codes without a wording here
// fall back to the library's own name in lower case.
std::string ErrorText(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection: return "could not establish connection";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "failed to read the response";
    case httplib::Error::Write: return "failed to send the request";
    case httplib::Error::ExceedRedirectCount: return "too many redirects";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLServerVerification: return "TLS server verification failed";
    case httplib::Error::SSLLoadingCerts: return "could not load TLS certificates";
    case httplib::Error::Canceled: return "request cancelled";
    default: return ToLower(httplib::to_string(e));
  }
}

struct Target {
  std::string origin;  // scheme://host[:port]
  std::string path;    // everything after the authority, "/" when empty
};

// Splits base+path into the origin the connection goes to and the request
// target sent on it; the request target keeps every byte as concatenated.
Result<Target> SplitURL(const std::string& url) {
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "" : ToLower(url.substr(0, sep));
  // Without "://", text before a colon that precedes any slash is taken as the scheme, so
  // "localhost:8080/api" is reported as unsupported scheme "localhost", and "localhost/api" as an
  // empty scheme.
  if (sep == std::string::npos) {
    size_t colon = url.find(':');
    if (colon != std::string::npos && url.find('/') > colon) scheme = url.substr(0, colon);
  }
  if (scheme != "http" && scheme != "https") return Fail("unsupported protocol scheme {}", Quote(scheme));
  // Reached by input such as "http:host", which has a known scheme but no authority.
  if (sep == std::string::npos) return Fail("no host in request URL");
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  Target t;
  t.origin = url.substr(0, end);
  if (end == start || start >= url.size()) return Fail("no host in request URL");
  t.path = end == std::string::npos ? "/" : url.substr(end);
  if (t.path[0] != '/') t.path = std::string(1, '/').append(t.path);  // "?q" -> "/?q"
  return t;
}

std::unique_ptr<httplib::Client> NewClient(const std::string& origin) {
  auto c = std::make_unique<httplib::Client>(origin);
  c->set_follow_location(true);
  // The target is sent as the caller wrote it; encoding it here would change escapes that are
  // already in the path.
  c->set_url_encode(false);
  c->set_connection_timeout(kConnectTimeoutSeconds);
  c->set_read_timeout(kReadTimeoutSeconds);
  return c;
}

// The token the service wrote beside its state, or "" when there is none.
std::string ClientToken() {
  // A file that cannot be read counts as no token. Trimming drops the newline that
  // LoadOrCreateToken writes, which must not end up in a header value.
  auto text = ReadFileText(TavrinTokenPath());
  return text ? std::string(TrimSpace(*text)) : std::string();
}


void Authorize(httplib::Request& req, const std::string& token) {
  if (!token.empty()) req.set_header("Authorization", "Bearer " + token);
}

Reply ToReply(const httplib::Response& res);

// The service refused the access token: "server error 401: <its reason>".
Error Refused(const Reply& reply) {
  // The service's own reason is used only when the body is an object with a string `error`; a body
  // that is empty or not JSON gets the general reason.
  auto parsed = json::Parse(reply.body);
  std::string reason = "missing or invalid access token";
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    reason = (*parsed)["error"].get<std::string>();
  return Error(ErrorKind::kInvalid, "server error 401: " + reason);
}

Reply ToReply(const httplib::Response& res) {
  Reply r;
  r.status = res.status;
  r.body = res.body;
  r.content_type = res.get_header_value("Content-Type");
  r.content_disposition = res.get_header_value("Content-Disposition");
  return r;
}

}  // namespace

std::string ApiClient::token() const { return token_.empty() ? ClientToken() : token_; }

json::Json Reply::Json() const {
  auto parsed = json::Parse(body);
  return parsed ? std::move(*parsed) : json::Json();
}

Result<Reply> ApiClient::Do(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                            bool json_header) const {
  std::string url = server_ + std::string(path);
  auto target = SplitURL(url);
  if (!target) return Fail("{} {}: {}", MethodWord(method), Quote(url), target.error().message());
  auto client = NewClient(target->origin);
  httplib::Request req;
  req.method = std::string(method);
  req.path = target->path;
  Authorize(req, token());
  if (body || json_header) req.set_header("Content-Type", "application/json");
  if (body) req.body = *body;
  auto res = client->send(req);
  if (!res) return Fail(ErrorKind::kUnavailable, "{} {}: {}", MethodWord(method), Quote(url), ErrorText(res.error()));
  Reply reply = ToReply(*res);
  // Commands that accept any status (the project list) would otherwise show a
  // refusal as an empty answer.
  if (reply.status == 401) return Unexpected(Refused(reply));
  return reply;
}

Result<Reply> ApiClient::PostJSON(std::string_view path, const json::Json& body) const {
  return Do("POST", path, json::Dump(body));
}

Result<> ApiClient::Stream(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                           const std::function<bool(const Reply& head)>& on_head,
                           const std::function<bool(const char* data, size_t n)>& on_data) const {
  std::string url = server_ + std::string(path);
  auto target = SplitURL(url);
  if (!target) return Fail("{} {}: {}", MethodWord(method), Quote(url), target.error().message());
  auto client = NewClient(target->origin);
  bool stopped = false;
  httplib::Request req;
  req.method = std::string(method);
  req.path = target->path;
  Authorize(req, token());
  if (body) {
    req.set_header("Content-Type", "application/json");
    req.body = *body;
  }
  std::optional<Error> refused;
  req.response_handler = [&](const httplib::Response& head) {
    if (head.status == 401) {
      refused = Refused(ToReply(head));
      stopped = true;
      return false;
    }
    if (on_head(ToReply(head))) return true;
    stopped = true;
    return false;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (on_data(data, n)) return true;
    stopped = true;
    return false;
  };
  auto res = client->send(req);
  if (refused) return Unexpected(*refused);
  if (!res && !stopped)
    return Fail(ErrorKind::kUnavailable, "{} {}: {}", MethodWord(method), Quote(url), ErrorText(res.error()));
  return {};
}

std::string TavrinDir() {
  std::string home;
  // An empty HOME counts as unset, and the user database is asked next.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home.empty() ? ".tavrin" : (std::filesystem::path(home) / ".tavrin").string();
}

std::string TavrinStatePath() { return (std::filesystem::path(TavrinDir()) / "state.db").string(); }
std::string TavrinContextPath() { return (std::filesystem::path(TavrinDir()) / "current_project").string(); }
std::string TavrinTokenPath() { return (std::filesystem::path(TavrinDir()) / "token").string(); }

Result<std::string> LoadOrCreateToken(const std::string& path) {
  // The second round exists for a lost race: if the file appears between the read and the create,
  // the loop goes back and reads it. A file that exists but cannot be read fails both rounds and
  // reaches the final error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = ReadFileText(path)) {
      std::string token(TrimSpace(*text));
      // An existing file with fewer than 32 characters, even an empty one, is an error and is not
      // overwritten.
      if (token.size() < 32) return Fail("read {}: the access token is missing or too short (remove the file to make a new one)", path);
      // The mask 077 selects the group and other bits: 0644 leaves 044 and is narrowed, 0600
      // leaves 0 and needs no chmod.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
        return Fail("chmod {}: {}", path, std::strerror(errno));
      return token;
    }
    auto token = NewToken();
    if (!token) return Unexpected(token.error());
    // O_EXCL: when another service made the file first, read theirs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail("create {}: {}", path, std::strerror(errno));
    const std::string line = *token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Saved at once, since close may overwrite errno. On failure the file is removed, so that the
    // next start does not find a partial token.
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
      ::unlink(path.c_str());
      return Fail("write {}: {}", path, std::strerror(written ? errno : write_errno));
    }
    return *token;
  }
  return Fail("read {}: the token file keeps changing", path);
}

Result<> MakeTavrinDir() {
  std::string dir = TavrinDir();
  // Create each missing parent with 0755, as `mkdir -p` does; the folder
  // itself holds the state with the projects' passwords and is the owner's
  // alone, also when an older version made it readable by others.
  std::filesystem::path path(dir), partial;
  // For "/home/u/.tavrin" the prefixes are "/", "/home", "/home/u" and the full path. Only the
  // last gets 0700, and those that exist are passed over through EEXIST.
  for (const auto& part : path) {
    partial /= part;
    const bool last = partial == path;
    if (::mkdir(partial.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST)
      return Fail("mkdir {}: {}", partial.string(), std::strerror(errno));
  }
  struct stat st {};
  // EEXIST is also what mkdir gives for a plain file of that name, so the type is checked
  // separately.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("mkdir {}: not a directory", dir);
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Fail("chmod {}: {}", dir, std::strerror(errno));
  return {};
}

Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  // Opening a directory for reading succeeds, so the type has to be checked on the open
  // descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read {}: not a regular file", path);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<> WriteFile(const std::string& path, std::string_view content) {
  // The mode given to open applies only when the file is created. The fchmod after it narrows a
  // file that already existed with wider bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open {}: {}", path, std::strerror(errno));
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  // A write may accept fewer bytes than offered, so the loop goes on from `done`; empty content
  // skips it and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail("write {}: {}", path, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return Fail("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace tavrin::cmd
