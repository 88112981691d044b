#include "cmd/tavrin/commands/support_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/tavrin/commands/format.h"
#include "cmd/tavrin/commands/project.h"
#include "core/strings.h"
#include "core/time.h"

namespace tavrin::cmd {

namespace {

// Owns the output file descriptor; closed on every way out.
class OutputFile {
 public:
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<> Create(const std::string& path) {
    // A bundle describes the user's databases: the owner's alone, also when
    // an older file of the same name is replaced.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail("open {}: {}", path, std::strerror(errno));
    (void)::fchmod(fd_, 0600);
    return {};
  }
  // Loops because write may take fewer bytes than asked: if 4096 of 10000 go out, the next round
  // starts at the remaining 5904. An interrupted call is simply repeated.
  Result<> Write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail("write: {}", std::strerror(errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  Result<> Close() {
    int fd = fd_;
    // Cleared before closing, so the destructor can't close the same descriptor number again, even
    // when close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Fail("close: {}", std::strerror(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

// Fixed text for the user; the downloaded archive is not consulted.
constexpr const char* kContents[] = {
    "  - system.json         System and version info",
    "  - project.json        Project config (credentials redacted)",
    "  - source_info.json    Source database metadata",
    "  - target_info.json    Target database metadata",
    "  - preflight.json      Permissions check results",
    "  - migrations.json     Migration history",
    "  - checkpoints.json    Resume checkpoints",
    "  - source_schema.json  Source table schemas",
    "  - target_schema.json  Target table schemas",
    "  - schema_plan.json    MongoDB schema plan (if applicable)",
};

}  // namespace

Result<> RunSupportBundleCommand(const ApiClient& api, std::string_view name, const std::string& output) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());
  return RunSupportBundle(api, project->first, project->second, output);
}

Result<> RunSupportBundle(const ApiClient& api, const std::string& name, const std::string& id,
                          const std::string& output) {
  fmt::print("Generating support bundle for project {}...\n", Quote(name));
  std::fflush(stdout);

  int status = 0;
  std::string error_body, path;
  std::optional<Error> failure;  // a local failure that stopped the download
  OutputFile file;
  int64_t written = 0;

  auto on_head = [&](const Reply& head) {
    status = head.status;
    if (status != 200) return true;  // the body is the error text
    path = output;
    if (path.empty()) path = FileNameFromDisposition(head.content_disposition);
    if (path.empty()) path = DefaultBundleName(name, Now());
    if (auto r = file.Create(path); !r) {
      failure = r.error().Wrap("create output file");
      return false;
    }
    return true;
  };
  auto on_data = [&](const char* data, size_t n) {
    if (status != 200) {
      error_body.append(data, n);
      return true;
    }
    if (auto r = file.Write(data, n); !r) {
      failure = r.error().Wrap("write output file");
      return false;
    }
    written += static_cast<int64_t>(n);
    return true;
  };

  auto r =
      api.Stream("GET", "/api/v1/projects/" + PercentEncode(id) + "/support-bundle", std::nullopt, on_head, on_data);
  if (failure) return Unexpected(*failure);
  if (!r) return Wrap(r.error(), "API request failed");
  if (status != 200) return Fail("server error {}: {}", status, error_body);
  if (auto c = file.Close(); !c) return Wrap(c.error(), "write output file");

  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  fmt::print("Support bundle saved to: {} ({})\n", ec ? path : absolute.string(), HumanSize(written));
  fmt::print("\nBundle contents:\n");
  for (const char* line : kContents) fmt::print("{}\n", line);
  return {};
}

}  // namespace tavrin::cmd
