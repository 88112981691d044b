#pragma once

#include <string>

#include "core/error.h"

namespace tavrin {

// A random version-4 UUID in its 36-character lower-case text form.
Result<std::string> NewUUID();

// 32 bytes from the kernel's random source as 64 lower-case hex digits: an
// access token that cannot be guessed.
Result<std::string> NewToken();

}  // namespace tavrin
