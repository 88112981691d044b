// Masking and scrubbing: the input is a password, a zero byte, and a text. No
// input may crash them, and once the password is known no scrubbed text holds
// it (passwords of "*" alone aside: the mask itself is made of them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "adapters/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view password = in.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? in : in.substr(cut + 1);
  (void)tavrin::adapters::RedactDSN(text);
  (void)tavrin::adapters::MaskPasswordValues(text);
  tavrin::SecretSet set;
  set.Add(password);
  const std::string scrubbed = set.Scrub(std::string(text));
  if (password.size() >= 4 && password.find('*') == std::string_view::npos &&
      scrubbed.find(password) != std::string::npos)
    __builtin_trap();
  return 0;
}
