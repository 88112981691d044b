// PostgreSQL array literals as JSON arrays, for targets that hold arrays as
// JSON (MySQL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::adapters {

// "{1,2,NULL}" as "[1,2,null]", "{{a,\"b c\"},{d,e}}" as
// "[[\"a\",\"b c\"],[\"d\",\"e\"]]": elements as JSON numbers when `numbers`
// (the array's element type is numeric), else as strings; NULL as null.
// Nothing when the text is no array literal.
std::optional<std::string> PgArrayToJson(std::string_view literal, bool numbers);

}  // namespace tavrin::adapters
