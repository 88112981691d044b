// JSON text conventions shared by the service, the store and the client.
//
// Objects built from records keep field order (ordered_json). Dump escapes "<",
// ">" and "&" inside strings as \u003c, \u003e and \u0026 and replaces invalid
// UTF-8 instead of failing. Byte strings travel as Base64 text (core/base64.h).
// Include this header only where JSON is built or read; other headers use
// <nlohmann/json_fwd.hpp>.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tavrin::json {

using Json = nlohmann::ordered_json;

// Compact text (indent < 0) or text indented by `indent` spaces per level.
std::string Dump(const Json& j, int indent = -1);

// Parses text; the error carries the reader's description of the problem.
Result<Json> Parse(std::string_view text);

// Reading helpers for records: a missing key (or null) leaves `out` unchanged;
// a value of the wrong type is an error naming the key.
Result<> Get(const Json& obj, const char* key, std::string& out);
Result<> Get(const Json& obj, const char* key, int64_t& out);
Result<> Get(const Json& obj, const char* key, int& out);
Result<> Get(const Json& obj, const char* key, double& out);
Result<> Get(const Json& obj, const char* key, bool& out);

}  // namespace tavrin::json
