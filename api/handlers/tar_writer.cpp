#include <archive_entry.h>

#include <memory>

#include "api/handlers/support_bundle.h"
#include "core/strings.h"

namespace tavrin::api {

std::string sanitizeFilename(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // A multi-byte sequence is one code point when it is well formed; each byte
    // of a broken one counts on its own.
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the first bits of the code point. For "é" (C3 A9), len is
    // 2 and cp becomes (3 << 6) | 0x29 = 0xE9, so one "_" is written. A stray continuation byte
    // keeps len 0 and is invalid.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Indexed by len: the smallest code point that needs that many bytes. C0 80 decodes to 0,
      // below 0x80, so it is rejected as overlong and yields two "_".
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    out += '_';
    i += valid ? len : 1;
  }
  return out;
}

std::string bundleFileName(std::string_view project_name, const Timestamp& t) {
  return "tavrin-support-" + sanitizeFilename(project_name) + "-" + FormatFileStamp(t) + ".tar.gz";
}

TarGzWriter::TarGzWriter(Output out) : out_(std::move(out)) {}

TarGzWriter::~TarGzWriter() {
  if (archive_) {
    // Closing can still call writeCallback and out_, which works because members are destroyed
    // only after this body. A failure here goes unreported.
    if (open_) archive_write_close(archive_);
    archive_write_free(archive_);
  }
}

la_ssize_t TarGzWriter::writeCallback(struct archive*, void* self, const void* buf, size_t n) {
  auto* w = static_cast<TarGzWriter*>(self);
  if (!w->ok_ || !w->out_(std::string_view(static_cast<const char*>(buf), n))) {
    w->ok_ = false;
    return -1;  // the receiver is gone: libarchive stops writing
  }
  return static_cast<la_ssize_t>(n);
}

Result<> TarGzWriter::Open() {
  archive_ = archive_write_new();
  if (!archive_) return Fail("tar: out of memory");
  // One byte in the last block means that the output ends at its real length, without padding to a
  // full block.
  if (archive_write_add_filter_gzip(archive_) != ARCHIVE_OK || archive_write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK)
    return Fail("tar: {}", archive_error_string(archive_) ? archive_error_string(archive_) : "setup failed");
  if (archive_write_open(archive_, this, nullptr, &TarGzWriter::writeCallback, nullptr) != ARCHIVE_OK)
    return Fail("tar: {}", archive_error_string(archive_) ? archive_error_string(archive_) : "open failed");
  open_ = true;
  return {};
}

Result<> TarGzWriter::Add(const std::string& name, std::string_view data, const Timestamp& mtime) {
  if (!open_) return Fail("tar: not open");
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
  // Rounds to the nearest whole second: 10 s and 600000000 ns are stored as 11.
  archive_entry_set_mtime(entry.get(), mtime.unix_seconds() + (mtime.nanos() >= 500000000 ? 1 : 0), 0);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
    return Fail("tar: write header {}: {}", name, archive_error_string(archive_) ? archive_error_string(archive_) : "");
  if (!data.empty() && archive_write_data(archive_, data.data(), data.size()) < 0)
    return Fail("tar: write {}: {}", name, archive_error_string(archive_) ? archive_error_string(archive_) : "");
  return {};
}

Result<> TarGzWriter::Close() {
  if (!open_) return {};
  // Cleared before closing, so that neither a second Close() nor the destructor closes the archive
  // again, even after a failure. The destructor still frees it.
  open_ = false;
  if (archive_write_close(archive_) != ARCHIVE_OK || !ok_)
    return Fail("tar: close: {}", archive_error_string(archive_) ? archive_error_string(archive_) : "client gone");
  return {};
}

}  // namespace tavrin::api
