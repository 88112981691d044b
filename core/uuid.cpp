#include "core/uuid.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

Result<std::string> NewUUID() {
  uuid_t id;
  // uuid_generate_random reads the kernel's random source; it cannot report failure,
  // so the version nibble is checked as a guard against a silently broken source.
  uuid_generate_random(id);
  if ((id[6] >> 4) != 4) return Fail(ErrorKind::kInternal, "uuid: random source failed");
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

Result<std::string> NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrorKind::kInternal, "token: random source failed: {}", std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace tavrin
