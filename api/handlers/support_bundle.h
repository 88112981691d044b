// The support bundle: a gzip-compressed tar of JSON documents about one project,
// written to the client while it is built. The pieces here are the ones that do
// not need a database: the file name and the archive writer.
#pragma once

#include <archive.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace tavrin::api {

// Every code point that is not an ASCII letter, digit, "-" or "_" becomes one
// "_", as does every byte that is not valid UTF-8.
std::string sanitizeFilename(std::string_view s);

// "tavrin-support-<sanitised name>-YYYYMMDD-HHMMSS.tar.gz" in `t`'s own offset.
std::string bundleFileName(std::string_view project_name, const Timestamp& t);

// A tar (pax) stream of regular files at the top level, gzip-compressed, handed
// to `out` as it is produced. `out` returns false once the receiver is gone,
// which makes every later call fail. Close() ends the archive; the destructor
// closes it too when that was not done.
class TarGzWriter {
 public:
  using Output = std::function<bool(std::string_view)>;
  explicit TarGzWriter(Output out);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  Result<> Open();
  // One file entry: bits 0644, the size of `data`, modification time `mtime`.
  Result<> Add(const std::string& name, std::string_view data, const Timestamp& mtime);
  Result<> Close();

  // Whether every write so far reached the receiver.
  bool ok() const { return ok_; }

 private:
  static la_ssize_t writeCallback(struct archive* a, void* self, const void* buf, size_t n);
  Output out_;
  struct archive* archive_ = nullptr;
  bool open_ = false;
  bool ok_ = true;
};

}  // namespace tavrin::api
