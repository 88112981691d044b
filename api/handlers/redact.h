// The remedy hints added to connection errors. The masking of credentials is
// the registry's (registry/connection_string.h).
#pragma once

#include <string>
#include <string_view>

namespace tavrin::api {

// The error text with at most one remedy hint appended (" — ...").
std::string friendlyConnectError(std::string_view error_text);

}  // namespace tavrin::api
