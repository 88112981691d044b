// The dashboard's files and the API description, served from the copies
// compiled into the binary. Each answer carries its content type and an ETag;
// "Cache-Control: no-cache" makes the browser revalidate, so a new binary's
// files are used at once while unchanged ones cost a 304 without body. The
// page itself is sent with a content security policy that allows only its
// own scripts and styles and forbids framing.
#pragma once

#include "api/assets/assets.h"
#include "api/http.h"

namespace tavrin::api {

// A GET handler that answers with `file`.
Handler ServeEmbedded(const EmbeddedFile& file);

}  // namespace tavrin::api
