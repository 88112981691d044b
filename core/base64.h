#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Standard Base64 with padding (RFC 4648), as JSON carries byte strings.
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tavrin
