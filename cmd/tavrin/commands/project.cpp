#include "cmd/tavrin/commands/project.h"

#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "adapters/records_json.h"
#include "cmd/tavrin/commands/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/time.h"
#include "registry/registry.h"

namespace tavrin::cmd {

using json::Json;

namespace {

// Gives "" for a non-object, a missing key and a non-string value alike, so callers can test for
// emptiness instead of checking the JSON type.
std::string Str(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value that is not a JSON boolean, such as the string "true" or the number 1, reads as false.
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Missing and non-numeric values read as 0; a float is cut toward zero, so 12.9 gives 12.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// Pads to `width` code points, as the list columns are measured.
std::string Pad(std::string_view s, size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9, where C3
  // counts and A9 does not, so it takes one column. Counting bytes would shift the columns after
  // accented names.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  std::string out(s);
  // Text already at or beyond the width is returned whole, never cut, so a long name pushes the
  // later columns right.
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The reply decoded as an array of objects; anything else gives an empty list.
std::vector<Json> ObjectList(const Reply& reply) {
  std::vector<Json> out;
  // The decoded reply is a local value, so its elements can be moved out below.
  Json j = reply.Json();
  if (!j.is_array()) return out;
  for (auto& e : j)
    if (e.is_object()) out.push_back(std::move(e));
  return out;
}

// Text fields the service left out are skipped, but the table count is printed even when it is
// missing, as 0.
void PrintInfo(const Json& info) {
  if (auto h = Str(info, "host"); !h.empty()) fmt::print("  Host:     {}\n", h);
  if (auto d = Str(info, "database"); !d.empty()) fmt::print("  Database: {}\n", d);
  fmt::print("  Tables:   {}\n", Int(info, "tables"));
  if (auto s = Str(info, "size_human"); !s.empty()) fmt::print("  Size:     {}\n", s);
  if (auto s = Str(info, "ssl"); !s.empty()) fmt::print("  SSL:      {}\n", s);
}

// A permission missing from the reply prints as false, the same as one that was denied.
void PrintPermissions(const Json& check) {
  fmt::print("  Permissions:\n");
  fmt::print("    can_read:         {}\n", Bool(check, "can_read"));
  fmt::print("    can_write:        {}\n", Bool(check, "can_write"));
  fmt::print("    can_create_table: {}\n", Bool(check, "can_create_table"));
  if (auto it = check.find("errors"); it != check.end() && it->is_array())
    for (const auto& e : *it) fmt::print("  ERROR: {}\n", e.is_string() ? e.get<std::string>() : ValueText(e));
}

// One side of the preflight report: its description (or a bare heading), then
// its permissions. A key that is absent or null is not printed.
void PrintSide(const Json& result, const char* label, const char* check_key, const char* info_key) {
  auto present = [&](const char* key) {
    auto it = result.find(key);
    return it != result.end() && it->is_object();
  };
  // The description wins when both objects are there; the bare heading exists so that permissions
  // are not printed under the previous side's title.
  if (present(info_key)) {
    const Json& info = result.at(info_key);
    fmt::print("\n{}: {} {}\n", label, Str(info, "type"), Str(info, "version"));
    PrintInfo(info);
  } else if (present(check_key)) {
    fmt::print("\n{}:\n", label);
  }
  if (present(check_key)) PrintPermissions(result.at(check_key));
}

}  // namespace

// A non-empty flag value is returned as given, without trimming and without reading the context
// file.
Result<std::string> CurrentProject(std::string_view flag_value) {
  if (!flag_value.empty()) return std::string(flag_value);
  auto content = ReadFileText(TavrinContextPath());
  if (!content)  // missing, unreadable, or not a file
    return Fail(ErrorKind::kNotFound, "no project selected — run 'tavrin project use <name>' or pass --project");
  // Trimming lets a file with a trailing newline still match the project name; a file with nothing
  // but white space counts as empty, the state `RunProjectDelete` leaves behind.
  std::string name(TrimSpace(*content));
  if (name.empty()) return Fail(ErrorKind::kNotFound, "current project context is empty — run 'tavrin project use <name>'");
  return name;
}

Result<std::string> ResolveProjectID(const ApiClient& api, const std::string& name) {
  auto reply = api.Get("/api/v1/projects");
  if (!reply) return Wrap(reply.error(), "list projects");
  auto parsed = json::Parse(reply->body);
  if (!parsed) return Wrap(parsed.error(), "decode projects");
  // A null body is taken as a list with no projects, so the user sees "not found" rather than a
  // decoding error.
  if (parsed->is_null()) return Fail(ErrorKind::kNotFound, "project {} not found", Quote(name));
  if (!parsed->is_array()) return Fail("decode projects: cannot read {} value into a list of projects", parsed->type_name());
  // The whole list is checked before any name is compared, so one malformed entry fails the
  // look-up even when the wanted project comes before it. Missing and null fields pass this check.
  for (const auto& p : *parsed) {
    if (!p.is_object()) return Fail("decode projects: cannot read {} value into a project", p.type_name());
    for (const char* key : {"id", "name"}) {
      auto it = p.find(key);
      if (it != p.end() && !it->is_string() && !it->is_null())
        return Fail("decode projects: cannot read {} value into field {}", it->type_name(), key);
    }
  }
  // The first project with the name wins.
  for (const auto& p : *parsed)
    if (Str(p, "name") == name) return Str(p, "id");
  return Fail(ErrorKind::kNotFound, "project {} not found", Quote(name));
}

Result<std::pair<std::string, std::string>> ResolveProject(const ApiClient& api, std::string_view name) {
  auto project = CurrentProject(name);
  if (!project) return Unexpected(project.error());
  auto id = ResolveProjectID(api, *project);
  if (!id) return Unexpected(id.error());
  return std::pair{*project, *id};
}

Result<std::string> CreateProject(const ApiClient& api, const CreateOptions& opts) {
  if (opts.name.empty() || opts.source.empty() || opts.target.empty())
    return Fail(ErrorKind::kInvalid, "--name, --source, and --target are required");
  auto source = registry::ParseConnectionString(opts.source);
  if (!source) return Wrap(source.error(), "parse --source");
  auto target = registry::ParseConnectionString(opts.target);
  if (!target) return Wrap(target.error(), "parse --target");

  adapters::TransferConfig transfer;
  transfer.batch_size = opts.batch_size;
  transfer.table_workers = opts.table_workers;
  transfer.on_error = "abort";
  Json body = Json::object();
  body["name"] = opts.name;
  body["description"] = opts.description;
  body["source_config"] = adapters::ToJSON(*source);
  body["target_config"] = adapters::ToJSON(*target);
  body["transfer_config"] = adapters::ToJSON(transfer);

  auto reply = api.PostJSON("/api/v1/projects", body);
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 201) return Fail("{}", ServerErrorText(reply->status, reply->body));
  Json created = reply->Json();
  Json id = created.is_object() && created.contains("id") ? created.at("id") : Json();
  return ValueText(id);
}

Result<> RunProjectCreate(const ApiClient& api, const CreateOptions& opts) {
  auto id = CreateProject(api, opts);
  if (!id) return Unexpected(id.error());
  fmt::print("Created project {} (id: {})\n", Quote(opts.name), *id);
  return {};
}

Result<> RunProjectUpdate(const ApiClient& api, const std::string& name, const UpdateOptions& opts) {
  Json body = Json::object();
  if (opts.name) body["name"] = *opts.name;
  if (opts.description) body["description"] = *opts.description;
  for (const auto& [flag, key, dsn] : {std::tuple{"--source", "source_config", &opts.source},
                                       {"--target", "target_config", &opts.target}}) {
    if (!*dsn) continue;
    auto config = registry::ParseConnectionString(**dsn);
    if (!config) return Wrap(config.error(), "parse {}", flag);
    body[key] = adapters::ToJSON(*config);
  }
  Json transfer = Json::object();
  if (opts.batch_size) transfer["batch_size"] = *opts.batch_size;
  if (opts.table_workers) transfer["table_workers"] = *opts.table_workers;
  if (!transfer.empty()) body["transfer_config"] = std::move(transfer);
  if (body.empty())
    return Fail(ErrorKind::kInvalid,
                "nothing to change: give --name, --source, --target, --description, --batch-size or --table-workers");

  auto id = ResolveProjectID(api, name);
  if (!id) return Unexpected(id.error());
  auto reply = api.Do("PATCH", "/api/v1/projects/" + PercentEncode(*id), json::Dump(body));
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  std::vector<std::string> changed;
  for (const auto& [key, _] : body.items()) changed.push_back(key);
  fmt::print("Updated project {}: {}\n", Quote(opts.name.value_or(name)), Join(changed, ", "));
  // The active project follows its new name.
  if (opts.name && *opts.name != name) {
    if (auto active = CurrentProject(""); active && *active == name) {
      if (auto r = WriteFile(TavrinContextPath(), *opts.name); !r) return r;
      fmt::print("Now using project {}\n", Quote(*opts.name));
    }
  }
  return {};
}

Result<> RunProjectList(const ApiClient& api, const OutputOptions& out) {
  auto reply = api.Get("/api/v1/projects");
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (out.json) {
    if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
    Json list = reply->Json();
    fmt::print("{}\n", json::Dump(list.is_array() ? list : Json::array(), 2));
    return {};
  }

  struct Row {
    std::string id, name, created;
  };
  std::vector<Row> rows;
  for (const auto& p : ObjectList(*reply)) {
    // A missing time reads as the zero time; one that does not parse spoils the list.
    auto it = p.find("created_at");
    Result<Timestamp> created = it == p.end() || it->is_null() ? Timestamp() : ParseRFC3339(Str(p, "created_at"));
    if (!created) {  // a list that does not decode is shown as empty
      rows.clear();
      break;
    }
    CivilTime c = created->Civil();
    rows.push_back({Str(p, "id"), Str(p, "name"),
                    fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute)});
  }

  auto active = CurrentProject("");
  if (rows.empty()) {
    fmt::print("No projects found.\n");
    if (active) fmt::print("\nActive project context: {} (not found)\n", *active);
    return {};
  }
  fmt::print("     {}  {}  {}\n", Pad("ID", 36), Pad("Name", 20), "Created");
  fmt::print("{}\n", std::string(77, '-'));
  for (const auto& r : rows) {
    const char* marker = active && *active == r.name ? " → " : "   ";
    fmt::print("{}{}  {}  {}\n", marker, Pad(r.id, 36), Pad(r.name, 20), r.created);
  }
  if (!active) fmt::print("\nNo active project. Run 'tavrin project use <name>' to set one.\n");
  return {};
}

Result<> RunProjectUse(const ApiClient& api, const std::string& name) {
  // The id is not stored; the look-up is there to prove the project exists, so an unknown name
  // leaves the old context untouched.
  auto id = ResolveProjectID(api, name);
  if (!id) return Unexpected(id.error());
  // The directory has to exist before the context file can be written into it.
  if (auto r = MakeTavrinDir(); !r) return r;
  if (auto r = WriteFile(TavrinContextPath(), name); !r) return r;
  fmt::print("Now using project {}\n", Quote(name));
  return {};
}

Result<> RunProjectShow(const ApiClient& api) {
  auto active = CurrentProject("");
  if (!active) return Unexpected(active.error());
  auto reply = api.Get("/api/v1/projects");
  if (!reply) return Wrap(reply.error(), "API request failed");
  for (const auto& p : ObjectList(*reply)) {
    auto it = p.find("name");
    if (it != p.end() && it->is_string() && it->get<std::string>() == *active) {
      // Keys are sorted so that the output does not depend on the order the service sends them in.
      fmt::print("{}\n", json::Dump(SortedKeys(p), 2));
      return {};
    }
  }
  return Fail(ErrorKind::kNotFound, "project {} not found", Quote(*active));
}

Result<> RunProjectDelete(const ApiClient& api, const std::string& name) {
  auto reply = api.Get("/api/v1/projects");
  if (!reply) return Wrap(reply.error(), "API request failed");
  std::string id;
  bool found = false;
  for (const auto& p : ObjectList(*reply)) {
    auto it = p.find("name");
    if (it == p.end() || !it->is_string() || it->get<std::string>() != name) continue;
    auto id_it = p.find("id");
    if (id_it != p.end() && id_it->is_string()) {
      id = id_it->get<std::string>();
      found = true;
    }
    break;
  }
  if (!found) return Fail(ErrorKind::kNotFound, "project {} not found", Quote(name));

  auto deleted = api.Do("DELETE", "/api/v1/projects/" + PercentEncode(id));
  if (!deleted) return Wrap(deleted.error(), "API request failed");
  if (deleted->status != 200 && deleted->status != 204)
    return Fail("{}", ServerErrorText(deleted->status, deleted->body));
  fmt::print("Deleted project {}\n", Quote(name));
  if (auto active = CurrentProject(""); active && *active == name) {
    (void)WriteFile(TavrinContextPath(), "");  // a stale context only shows as "not found" later
    fmt::print("Cleared active project context.\n");
  }
  return {};
}

Result<> RunProjectPreflight(const ApiClient& api, std::string_view name) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());
  return RunPreflight(api, project->first, project->second);
}

Result<> RunPreflight(const ApiClient& api, const std::string& name, const std::string& id) {
  auto reply = api.Do("POST", "/api/v1/projects/" + PercentEncode(id) + "/preflight", std::nullopt, true);
  if (!reply) return Wrap(reply.error(), "API request failed");
  Json result = reply->Json();
  if (!result.is_object()) result = Json::object();
  if (reply->status != 200) return Fail("preflight failed: {}", Str(result, "error"));

  std::string status = Str(result, "status");
  fmt::print("Project:  {}\n", name);
  fmt::print("Status:   {}\n", status);
  PrintSide(result, "Source", "source", "source_info");
  PrintSide(result, "Target", "target", "target_info");
  if (auto it = result.find("schema_warnings"); it != result.end() && it->is_array() && !it->empty()) {
    fmt::print("\nSchema: {} item(s) cannot be carried as they are\n", it->size());
    for (const auto& w : *it) fmt::print("  WARNING: {}\n", w.is_string() ? w.get<std::string>() : ValueText(w));
  }
  if (auto it = result.find("snapshot"); it != result.end() && it->is_object()) {
    const std::string mode = Str(*it, "mode");
    fmt::print("\nSnapshot: {}\n", mode == "shared"       ? "every reader of a run shares one instant of the source"
                                     : mode == "one_reader" ? "a run reads the source at one instant, through one reader"
                                                            : "none: a copy of a source written meanwhile is not of one instant");
    if (auto t = it->find("tables_outside"); t != it->end() && t->is_array() && !t->empty()) {
      std::vector<std::string> names;
      for (const auto& n : *t) names.push_back(n.is_string() ? n.get<std::string>() : ValueText(n));
      fmt::print("  WARNING: not held in a snapshot (no transactions): {}\n", Join(names, ", "));
    }
    if (auto n = it->find("notes"); n != it->end() && n->is_array())
      for (const auto& note : *n) fmt::print("  - {}\n", note.is_string() ? note.get<std::string>() : ValueText(note));
  }
  if (status != "ready") return Fail("preflight check failed — fix the errors above before migrating");
  return {};
}

}  // namespace tavrin::cmd
