#include "core/uuid.h"

#include <uuid/uuid.h>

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

}  // namespace tavrin
