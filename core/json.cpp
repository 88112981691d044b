/*
 * Turns JSON values into text and back, and reads single fields from parsed objects with a type
 * check. The typed readers differ in the predicate they pass to one shared template, which holds
 * the rules for missing keys and wrong types.
 */
#include "core/json.h"

namespace tavrin::json {

std::string Dump(const Json& j, int indent) {
  std::string text = j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  // '<', '>' and '&' can only occur inside strings, so a byte pass is safe.
  std::string out;
  // A lower bound: an escaped character grows from one byte to six, so {"a":"<"} goes from 9 bytes
  // to 14.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(ErrorKind::kInvalid, "{}", e.what());
  }
}

namespace {
template <class T, class Check>
Result<> GetAs(const Json& obj, const char* key, T& out, Check is_type, const char* type_name) {
  if (!obj.is_object()) return Fail(ErrorKind::kInvalid, "expected a JSON object");
  auto it = obj.find(key);
  // Absent and null both succeed without touching out, so a caller can preset a default but cannot
  // tell the two cases apart.
  if (it == obj.end() || it->is_null()) return {};
  if (!is_type(*it)) return Fail(ErrorKind::kInvalid, "cannot read {} value into field {}", it->type_name(), key);
  (void)type_name;
  out = it->template get<T>();
  return {};
}
}  // namespace

Result<> Get(const Json& obj, const char* key, std::string& out) {
  return GetAs(obj, key, out, [](const Json& v) { return v.is_string(); }, "string");
}
Result<> Get(const Json& obj, const char* key, int64_t& out) {
  return GetAs(obj, key, out, [](const Json& v) { return v.is_number_integer(); }, "integer");
}
Result<> Get(const Json& obj, const char* key, int& out) {
  return GetAs(obj, key, out, [](const Json& v) { return v.is_number_integer(); }, "integer");
}
// An integer such as 3 is accepted here and becomes 3.0, while the integer readers refuse 3.0.
Result<> Get(const Json& obj, const char* key, double& out) {
  return GetAs(obj, key, out, [](const Json& v) { return v.is_number(); }, "number");
}
Result<> Get(const Json& obj, const char* key, bool& out) {
  return GetAs(obj, key, out, [](const Json& v) { return v.is_boolean(); }, "boolean");
}

}  // namespace tavrin::json
