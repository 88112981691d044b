#include "cmd/tavrin/commands/analyze.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/tavrin/commands/format.h"
#include "cmd/tavrin/commands/project.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

using json::Json;

namespace {

// A bound on one line of the analysis stream, far past what a collection's
// plan reaches (its columns are bounded by the target's width), only so that
// a broken stream cannot make the client hold unbounded memory.
constexpr size_t kMaxLine = size_t{256} << 20;
constexpr auto kSpinnerTick = std::chrono::milliseconds(100);
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kStrategies[] = {"direct", "as_jsonb", "flatten", "child_table", "skip"};

// An absent key and a value that is not a string both give an empty string, so callers cannot tell
// these from an empty value.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number read as an integer truncated toward zero; 0 when absent or not a number.
int64_t Trunc(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  double d = it->get<double>();
  // int64_t ends near 9.22e18 and converting a double beyond it is undefined, so such values,
  // infinities and NaN become 0. A value of -3.7 gives -3.
  return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

double Num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

// What the spinner shows, shared by the stream reader and the spinner task.
class ProgressState {
 public:
  // The clock restarts when the name changes, so elapsed time and rate belong to one collection
  // and not to the whole run.
  void Update(const std::string& collection, int64_t scanned, int64_t target) {
    std::lock_guard lock(mu_);
    if (collection != collection_) {
      collection_ = collection;
      start_ = std::chrono::steady_clock::now();
    }
    scanned_ = scanned;
    target_ = target;
  }
  void MarkDone() {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  bool IsDone() {
    std::lock_guard lock(mu_);
    return done_;
  }
  struct View {
    std::string collection;
    int64_t scanned, target;
    double elapsed;
  };
  // Copies everything under one lock, so the counts and the name come from the same update.
  // Elapsed time is in seconds.
  View Get() {
    std::lock_guard lock(mu_);
    return {collection_, scanned_, target_,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()};
  }

 private:
  std::mutex mu_;
  std::string collection_;  // guarded by mu_
  int64_t scanned_ = 0, target_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  bool done_ = false;
};

// The one-line spinner drawn on a terminal while a collection is sampled. Every
// write to standard output during a streamed analysis happens under `out_mu`,
// so the spinner line never lands inside a collection block and `width_`
// always matches what is on the screen.
class Spinner {
 public:
  // Without a terminal no thread is started: Stop then returns at once and Print merely runs its
  // argument under the lock.
  Spinner(ProgressState* state, bool active) : state_(state), active_(active) {
    if (active_) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~Spinner() { Stop(); }

  // May be called repeatedly, since a joined thread is no longer joinable. It must not be called
  // with out_mu_ held: Loop takes that lock to draw, and the join would wait for it forever.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }

  // Runs `print` with the spinner line cleared.
  template <class F>
  void Print(F&& print) {
    std::lock_guard lock(out_mu_);
    ClearLocked();
    print();
    std::fflush(stdout);
  }

 private:
  void ClearLocked() {
    // Blanks out the line and returns to its start. A spinner frame takes three bytes but one
    // column, so a count of bytes gives enough blanks to cover the line.
    if (active_ && width_ > 0) fmt::print("\r{}\r", std::string(width_, ' '));
    width_ = 0;
  }

  void Loop(std::stop_token st) {
    size_t frame = 0;
    std::mutex wait_mu;
    while (!st.stop_requested()) {
      {
        std::unique_lock lock(wait_mu);
        // The predicate is never true, so the wait ends after a tick or as soon as a stop is
        // requested. The mutex is local because it guards no data; the wait merely requires one.
        cv_.wait_for(lock, st, kSpinnerTick, [] { return false; });
      }
      if (st.stop_requested() || state_->IsDone()) continue;
      auto view = state_->Get();
      // An empty name means that no collection is being sampled, as before the first progress
      // event and after a finished collection.
      if (view.collection.empty()) continue;
      // With 250 of 1000 rows after 5 seconds this gives 25.0% and 50 rows/s. A target or an
      // elapsed time of zero shows 0 instead of dividing by it.
      double pct = view.target > 0 ? static_cast<double>(view.scanned) / static_cast<double>(view.target) * 100 : 0;
      double rate = view.elapsed > 0 ? static_cast<double>(view.scanned) / view.elapsed : 0;
      std::string line = fmt::format("  {} Sampling {}: {} / {} ({:.1f}%)  [{}, {:.0f} rows/s]", kFrames[frame % 10],
                                     view.collection, view.scanned, view.target, pct, FormatDuration(view.elapsed), rate);
      ++frame;
      std::lock_guard lock(out_mu_);
      ClearLocked();
      fmt::print("{}", line);
      std::fflush(stdout);
      width_ = line.size();
    }
  }

  ProgressState* state_;
  bool active_;
  std::mutex out_mu_;
  size_t width_ = 0;  // guarded by out_mu_: bytes of the spinner line on screen
  std::condition_variable_any cv_;
  // The thread uses the members above, so the destructor joins it through Stop before any of them
  // is destroyed.
  std::jthread thread_;
};

// Reads the analysis event stream line by line and prints as it goes.
class StreamReader {
 public:
  // `raw`: print every line as received (the service's events, for scripts).
  explicit StreamReader(bool raw)
      : raw_(raw), terminal_(!raw && ::isatty(STDOUT_FILENO) == 1), spinner_(&state_, terminal_) {}

  // Feeds bytes of the body; false stops reading (an error is then set).
  bool Feed(const char* data, size_t n) {
    buffer_.append(data, n);
    size_t start = 0;
    // A long line arrives in many pieces: what was searched already holds no
    // newline.
    for (size_t nl; (nl = buffer_.find('\n', std::max(start, searched_))) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) return TooLong();
      if (!Line(std::string_view(buffer_).substr(start, nl - start))) return false;
    }
    buffer_.erase(0, start);
    searched_ = buffer_.size();
    if (buffer_.size() > kMaxLine) return TooLong();
    return true;
  }

  // At the end of the body.
  Result<> Finish() {
    // The last line may lack a newline. After an error the buffer can still hold lines that were
    // already handled, so it is not read again. The result of Line is not needed, as a failure is
    // recorded in error_.
    if (!error_ && !buffer_.empty()) {
      std::string last = std::move(buffer_);
      buffer_.clear();
      Line(last);
    }
    // Covers a body that ended without a done or an error event, where the spinner thread is still
    // running.
    if (!state_.IsDone()) {
      state_.MarkDone();
      spinner_.Stop();
    }
    if (error_) return Unexpected(*error_);
    return {};
  }

 private:
  bool TooLong() {
    error_ = Error(fmt::format("read analysis stream: line longer than {} bytes", kMaxLine));
    state_.MarkDone();
    spinner_.Stop();
    return false;
  }

  bool Line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) return true;
    auto parsed = json::Parse(text);
    if (!parsed || !parsed->is_object()) return true;
    const Json& e = *parsed;
    std::string type = Str(e, "type");
    if (raw_) {
      fmt::print("{}\n", text);
      std::fflush(stdout);
      if (type == "done" || type == "error") state_.MarkDone();
      if (type == "error") {
        error_ = Error(fmt::format("server error: {}", Str(e, "error")));
        return false;
      }
      return true;
    }
    if (type == "progress") {
      state_.Update(Str(e, "collection"), Trunc(e, "scanned"), Trunc(e, "target"));
    } else if (type == "collection") {
      spinner_.Print([&] { PrintCollection(e); });
      state_.Update("", 0, 0);
    } else if (type == "done") {
      state_.MarkDone();
      spinner_.Print([] {});
      spinner_.Stop();
      fmt::print("Analyzed {} collection(s)\n", Trunc(e, "total_collections"));
      fmt::print("Run 'tavrin project schema' to review and override field decisions.\n");
    } else if (type == "error") {
      state_.MarkDone();
      spinner_.Print([] {});
      spinner_.Stop();
      error_ = Error(fmt::format("server error: {}", Str(e, "error")));
      return false;
    }
    return true;
  }

  // Runs inside Spinner::Print with out_mu_ held, so it must not call Print itself. Warnings are
  // printed only when the event has no schema object.
  static void PrintCollection(const Json& e) {
    fmt::print("Collection: {}\n", Str(e, "collection"));
    if (auto schema = e.find("schema"); schema != e.end() && schema->is_object()) {
      double estimated = Num(*schema, "estimated_count");
      // An estimate of zero, or none at all, leaves the line out and avoids dividing by zero. A
      // sample of 500 from an estimated 20000 prints 2.50%.
      if (estimated > 0) {
        double sampled = Num(*schema, "sample_size");
        fmt::print("  Sampled: {} / {} documents ({:.2f}%)\n", Trunc(*schema, "sample_size"),
                   Trunc(*schema, "estimated_count"), sampled / estimated * 100);
      }
      fmt::print("{}", RenderCollectionFields(*schema));
    } else if (auto warnings = e.find("warnings"); warnings != e.end() && warnings->is_array()) {
      for (const auto& w : *warnings) fmt::print("  WARNING: {}\n", ValueText(w));
    }
    fmt::print("\n");
  }

  bool raw_;
  bool terminal_;
  ProgressState state_;
  Spinner spinner_;
  std::string buffer_;
  size_t searched_ = 0;  // bytes of buffer_ known to hold no newline
  std::optional<Error> error_;
};

// The type of the project's source, or "" when the service does not say.
std::string SourceType(const ApiClient& api, const std::string& id) {
  auto reply = api.Get("/api/v1/projects/" + PercentEncode(id));
  if (!reply || reply->status != 200) return "";
  Json p = reply->Json();
  if (!p.is_object()) return "";
  auto it = p.find("source_config");
  return it != p.end() && it->is_object() ? Str(*it, "type") : std::string();
}

Result<> ShowPlan(const ApiClient& api, const std::string& id, const std::string& only) {
  auto reply = api.Get("/api/v1/projects/" + PercentEncode(id) + "/schema-plan");
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  auto plan = json::Parse(reply->body);
  if (!plan) return Wrap(plan.error(), "decode schema plan");
  if (!plan->is_object() && !plan->is_null())
    return Fail("decode schema plan: cannot read {} value into a schema plan", plan->type_name());
  if (plan->empty()) {
    // Only MongoDB sources have a plan: say so instead of sending the user to
    // an analysis that will never make one.
    if (std::string type = SourceType(api, id); !type.empty() && type != "mongodb") {
      fmt::print("'project schema' reviews the plan that maps a MongoDB source's fields to columns. This project's "
                 "source is {}: its tables are created on the target as they are declared, with each type in the "
                 "target's spelling. Run 'tavrin project analyze' to compare them with the target.\n",
                 type);
      return {};
    }
    fmt::print("No schema plan found. Run 'project analyze' first.\n");
    return {};
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : plan->items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names)
    if (only.empty() || name == only) fmt::print("{}", RenderPlanCollection(name, plan->at(name)));
  return {};
}

Result<> ResetPlan(const ApiClient& api, const std::string& id, const std::string& collection) {
  std::string path = "/api/v1/projects/" + PercentEncode(id) + "/schema-plan";
  if (!collection.empty()) path += "?collection=" + QueryEncode(collection);
  auto reply = api.Do("DELETE", path);
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 204) return Fail("{}", ServerErrorText(reply->status, reply->body));
  if (collection.empty())
    fmt::print("All schema plans wiped. Run 'project analyze' to re-analyze.\n");
  else
    fmt::print("Schema plan for collection {} wiped. Run 'project analyze' to re-analyze.\n", Quote(collection));
  return {};
}

Result<> SetOverrides(const ApiClient& api, const std::string& id, const std::vector<std::string>& values) {
  auto overrides = BuildOverrides(values);
  if (!overrides) return Unexpected(overrides.error());
  const std::string path = "/api/v1/projects/" + PercentEncode(id) + "/schema-plan";
  auto reply = api.Do("PUT", path, json::Dump(*overrides));
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 204) return Fail("{}", ServerErrorText(reply->status, reply->body));
  Json plan;  // read once, for the hints below
  for (const auto& o : *overrides) {
    std::string value = o.contains("pg_type") ? Str(o, "pg_type") : Str(o, "strategy");
    const std::string collection = Str(o, "collection"), field = Str(o, "field_name");
    fmt::print("Override applied: {}.{} = {}\n", collection, field, value);
    // A document or array opened up that the plan has no fields below yet
    // (a map-like document's keys are never planned one by one).
    const std::string strategy = Str(o, "strategy");
    if ((strategy != "flatten" && strategy != "child_table") || field.find('*') != std::string::npos) continue;
    if (plan.is_null()) {
      auto got = api.Get(path);
      plan = got && got->status == 200 ? got->Json() : Json::object();
    }
    bool below = false;
    if (auto rows = plan.find(collection); rows != plan.end() && rows->is_array())
      for (const auto& r : *rows) below = below || Str(r, "field_name").starts_with(field + ".");
    if (!below)
      fmt::print("  No field below {}.{} is planned yet: run 'tavrin project analyze' to plan them (until then "
                 "its keys go to the extra column).\n",
                 collection, field);
  }
  return {};
}

Result<> ExportPlan(const ApiClient& api, const std::string& id, const std::string& file) {
  auto reply = api.Get("/api/v1/projects/" + PercentEncode(id) + "/schema-plan/export");
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  auto doc = json::Parse(reply->body);
  if (!doc) return Wrap(doc.error(), "decode schema plan");
  // Two spaces per level, keys in the file's own order: a file made to be
  // read and compared in version control.
  const std::string text = json::Dump(*doc, 2) + "\n";
  if (file == "-") {
    fmt::print("{}", text);
    return {};
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Fail("write {}: {}", file, std::strerror(errno));
  size_t fields = 0;
  if (auto t = doc->find("tables"); t != doc->end() && t->is_array())
    for (const auto& table : *t) fields += table.contains("fields") ? table["fields"].size() : 0;
  fmt::print("Schema plan exported to {} ({} collection(s), {} field(s)).\n", file,
             doc->contains("tables") ? (*doc)["tables"].size() : 0, fields);
  return {};
}

Result<> ImportPlan(const ApiClient& api, const std::string& id, const std::string& file) {
  auto text = ReadFileText(file);
  if (!text) return Wrap(text.error(), "read {}", file);
  auto reply = api.Do("POST", "/api/v1/projects/" + PercentEncode(id) + "/schema-plan/import", *text);
  if (!reply) return Wrap(reply.error(), "API request failed");
  if (reply->status != 200) return Fail("{}", ServerErrorText(reply->status, reply->body));
  const Json got = reply->Json();
  fmt::print("Schema plan imported from {}: {} collection(s), {} field(s).\n", file, Trunc(got, "collections"),
             Trunc(got, "fields"));
  return {};
}

}  // namespace

std::string RenderAnalysis(const Json& analysis) {
  if (!analysis.is_object()) return "";
  auto tables_it = analysis.find("Tables");
  const Json tables = tables_it != analysis.end() && tables_it->is_array() ? *tables_it : Json::array();
  size_t attention = 0, width = 5;  // "Table"
  for (const auto& t : tables) {
    if (!t.is_object()) continue;
    if (Str(t, "Status") != "compatible") ++attention;
    width = std::max(width, Str(t, "Name").size());
  }
  std::string out = fmt::format("Source {} → target {}: ", Str(analysis, "SourceType"), Str(analysis, "TargetType"));
  if (tables.empty()) out += "the source has no tables\n";
  else if (attention == 0) out += fmt::format("all {} table(s) can be copied as they are\n", tables.size());
  else out += fmt::format("{} of {} table(s) need attention\n", attention, tables.size());
  if (tables.empty()) return out;
  out += fmt::format("\n  {:<{}}  {}\n", "Table", width, "Status");
  for (const auto& t : tables) {
    if (!t.is_object()) continue;
    const std::string name = Str(t, "Name");
    auto issues_it = t.find("Issues");
    const Json issues = issues_it != t.end() && issues_it->is_array() ? *issues_it : Json::array();
    bool missing = false;
    for (const auto& i : issues) missing = missing || Str(i, "Type") == "missing_table";
    out += fmt::format("  {:<{}}  {}\n", name, width, missing ? "missing on the target" : Str(t, "Status"));
    for (const auto& i : issues) {
      const std::string type = Str(i, "Type");
      if (type == "missing_table") continue;
      std::string what = type == "missing_column"
                             ? fmt::format("column {} ({}) is missing on the target", Str(i, "Column"), Str(i, "SourceType"))
                             : fmt::format("column {}: {} into {}", Str(i, "Column"), Str(i, "SourceType"),
                                           Str(i, "TargetType"));
      out += fmt::format("  {:<{}}    {}: {}\n", "", width, Str(i, "Severity"), what);
      if (std::string hint = Str(i, "Suggestion"); !hint.empty()) out += fmt::format("  {:<{}}      {}\n", "", width, hint);
    }
    if (auto def = t.find("Definition"); def != t.end() && def->is_array() && !def->empty()) {
      out += fmt::format("  {:<{}}    created as:\n", "", width);
      for (const auto& column : *def) out += fmt::format("  {:<{}}      {}\n", "", width, ValueText(column));
    }
  }
  return out;
}

// Splits at the first '=' and the first '.', so later dots belong to the field. In
// users.address.city=text the dot is at 5 and the '=' at 18, giving collection users, field
// address.city and value text. In users=a.b the dot comes after the '=', so it is part of the
// value and the input is refused.
Result<Json> BuildOverrides(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos)
      return Fail(ErrorKind::kInvalid, "--set format is collection.field=value, got {}", Quote(v));
    size_t dot = v.find('.');
    if (dot == std::string::npos || dot > eq)
      return Fail(ErrorKind::kInvalid, "--set format is collection.field=value, got {} (missing collection.field)",
                  Quote(v));
    std::string value = v.substr(eq + 1);
    Json o = Json::object();
    o["collection"] = v.substr(0, dot);
    o["field_name"] = v.substr(dot + 1, eq - dot - 1);
    // A strategy word is sent as it is: users.tags=flatten sets only the strategy. Other values
    // are taken as a type name, unchecked here, with the strategy "direct".
    if (std::find(std::begin(kStrategies), std::end(kStrategies), value) != std::end(kStrategies)) {
      o["strategy"] = value;
    } else {
      o["pg_type"] = value;
      o["strategy"] = "direct";
    }
    out.push_back(std::move(o));
  }
  return out;
}

Result<> RunProjectAnalyze(const ApiClient& api, std::string_view name, const AnalyzeOptions& opts) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());

  Json body = Json::object();
  if (opts.sample_size > 0) body["sample_size"] = opts.sample_size;
  if (opts.sample_pct > 0) body["sample_pct"] = opts.sample_pct;
  if (opts.sample_threshold > 0) body["sample_threshold"] = opts.sample_threshold;
  if (opts.ai) body["ai"] = true;

  Reply head;
  bool streaming = false;
  std::optional<StreamReader> reader;
  std::string whole;  // the body of a reply that is not a stream
  auto on_head = [&](const Reply& h) {
    head = h;
    streaming = h.status == 200 && h.content_type.find("application/x-ndjson") != std::string::npos;
    if (streaming) reader.emplace(opts.output.json);
    return true;
  };
  auto on_data = [&](const char* data, size_t n) {
    if (streaming) return reader->Feed(data, n);
    whole.append(data, n);
    return true;
  };
  auto sent = api.Stream("POST", "/api/v1/projects/" + PercentEncode(project->second) + "/analyze", json::Dump(body),
                         on_head, on_data);
  if (streaming) {
    auto finished = reader->Finish();
    if (!finished) return finished;
    if (!sent) return Wrap(sent.error(), "read analysis stream");
    return {};
  }
  if (!sent) return Wrap(sent.error(), "API request failed");
  if (head.status != 200) return Fail("{}", ServerErrorText(head.status, whole));
  auto parsed = json::Parse(whole);
  if (!parsed) return Wrap(parsed.error(), "decode response");
  if (!parsed->is_object()) return Fail("decode response: cannot read {} value into an object", parsed->type_name());
  if (opts.output.json)
    fmt::print("{}\n", json::Dump(*parsed, 2));
  else
    fmt::print("{}", RenderAnalysis(*parsed));
  return {};
}

Result<> RunProjectSchema(const ApiClient& api, std::string_view name, const SchemaOptions& opts) {
  auto project = ResolveProject(api, name);
  if (!project) return Unexpected(project.error());
  const std::string& id = project->second;
  if (opts.reset) return ResetPlan(api, id, opts.collection);
  if (!opts.import_path.empty()) return ImportPlan(api, id, opts.import_path);
  if (!opts.set.empty()) return SetOverrides(api, id, opts.set);
  if (!opts.export_path.empty()) return ExportPlan(api, id, opts.export_path);
  return ShowPlan(api, id, opts.collection);
}

}  // namespace tavrin::cmd
