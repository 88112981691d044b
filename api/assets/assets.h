// Files compiled into the binary: the dashboard (under "web/") and the API's
// OpenAPI description ("openapi.json"). Generated at build time from the files
// in the source tree (see embed.cmake); nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace tavrin::api {

struct EmbeddedFile {
  std::string_view path;  // relative to the api/ folder, e.g. "web/index.html"
  std::string_view data;
  std::string_view etag;  // changes whenever the content does
};

std::span<const EmbeddedFile> EmbeddedFiles();

// The file at `path`, or nullptr.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace tavrin::api
