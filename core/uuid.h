#pragma once

#include <string>

#include "core/error.h"

namespace tavrin {

// A random version-4 UUID in its 36-character lower-case text form.
Result<std::string> NewUUID();

}  // namespace tavrin
