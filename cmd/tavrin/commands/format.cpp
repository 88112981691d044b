#include "cmd/tavrin/commands/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

using json::Json;

namespace {

// Number of code points in UTF-8 text (continuation bytes do not count), the
// width a terminal column of plain text takes.
size_t CodePoints(std::string_view s) {
  // A UTF-8 continuation byte has the form 10xxxxxx, so "é" (C3 A9) counts once.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text already wider than `width` is returned whole, so a long value pushes the later columns to
// the right.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CodePoints(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The first `max_bytes` bytes of `s`, moved back so that no UTF-8 sequence is
// split, followed by an ellipsis; `s` itself when it is no longer than `limit`.
std::string Shorten(std::string_view s, size_t limit, size_t max_bytes) {
  // `max_bytes` must not exceed `limit`, which keeps s[cut] inside the text. With 30 and 29, a
  // 30-byte ASCII name stays whole, and a 31-byte one becomes 29 bytes plus the ellipsis, again 30
  // columns.
  if (s.size() <= limit) return std::string(s);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

std::string Rule(size_t n) {
  std::string out;
  // The line character takes three bytes in UTF-8, so it is appended as a string; `n` counts
  // characters.
  for (size_t i = 0; i < n; ++i) out += "─";
  return out;
}

// Shortest text of a double as a decoded JSON number prints: plain digits while
// the decimal exponent is in [-4, 6), else 1e+06 / 1.5e-05.
std::string FloatText(double v) {
  // These must be handled first: their text has no exponent, and the stoi below would throw on it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // The exponent is read back from the scientific form. 123456 gives 1.23456e+05, so 5, and is
  // printed again as plain digits; 1000000 gives 1e+06, so 6, and stays as it is.
  int exp = std::stoi(s.substr(s.find('e') + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double Num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Casting a double outside the int64_t range is undefined, and 9.2e18 lies just below 2^63.
    // Within it the fraction is dropped, so 2.9 gives 2; larger or non-finite values give 0.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return 0;
}

const Json& Obj(const Json& j, const char* key) {
  // Returning a reference needs an object that outlives the call, hence the static. Otherwise the
  // result points into `j` and is valid only as long as `j` is.
  static const Json kEmpty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// done × 100 ÷ total, truncated; 0 without a total. Wide arithmetic keeps huge
// counts from overflowing.
int64_t Percent(int64_t done, int64_t total) {
  // The result is not capped: 3 of 2 gives 150.
  return total >= 1 ? static_cast<int64_t>(static_cast<__int128>(done) * 100 / total) : 0;
}

}  // namespace

std::string FmtInt(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // The sign is copied first so that no comma can follow it: "-1234" becomes "-1,234". Working on
  // the digits avoids negating the smallest int64_t, which would overflow.
  size_t start = digits[0] == '-' ? 1 : 0;
  out.append(digits, 0, start);
  for (size_t i = start; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three; in "1234567" that is
    // before the 2 and before the 5.
    if (i > start && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string FmtDuration(double seconds) {
  // Fractions are cut off, not rounded as in FormatDuration, and a value that is not finite or too
  // large shows as "0s". At most two units appear: 3725 gives "1h 2m" and 90061 gives "1d 1h".
  int64_t s = std::isfinite(seconds) && std::fabs(seconds) < 9.2e18 ? static_cast<int64_t>(seconds) : 0;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}d {}h", s / 86400, (s % 86400) / 3600);
}

std::string FmtSeconds(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  if (seconds < 59.95) return fmt::format("{:.1f}s", seconds);
  return FmtDuration(std::round(seconds));
}

std::string HumanSize(int64_t n) {
  constexpr double k = 1024;
  // The unit is chosen before rounding, so 1536 gives "1.5 KB", but 1048575, one byte below the MB
  // limit, gives "1024.0 KB".
  if (n >= 1073741824) return fmt::format("{:.1f} GB", static_cast<double>(n) / (k * k * k));
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / (k * k));
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / k);
}

std::string SanitizeFilename(std::string_view s) {
  std::string out(s);
  // Works on bytes, so a slash or a dot becomes one underscore and "é" becomes two.
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::string ValueText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Integers take the same path as floats, so a count of 1000000 prints as 1e+06.
    case Json::value_t::number_float: return FloatText(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + ValueText(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      // Json keeps members in insertion order, so the keys are sorted to make the text independent
      // of it: {"b":2,"a":[1,true]} gives map[a:[1 true] b:2].
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i] + ":" + ValueText(v.at(keys[i]));
      return out + "]";
    }
    default: return "<nil>";
  }
}

Json SortedKeys(const Json& j) {
  // Array elements keep their order, but objects inside them are sorted too.
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(SortedKeys(e));
    return out;
  }
  if (!j.is_object()) return j;
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  // Since Json keeps insertion order, adding the members in sorted order is enough to have them
  // written that way.
  Json out = Json::object();
  for (const auto& k : keys) out[k] = SortedKeys(j.at(k));
  return out;
}

std::string ServerErrorText(int status, std::string_view body) {
  Json err;  // null unless the body is an object with an `error` member
  if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end()) err = *it;
  }
  // A body without an `error` member, or one that is not JSON, ends in "<nil>"; a string `error`
  // appears without quotes.
  return fmt::format("server error {}: {}", status, ValueText(err));
}

std::string FileNameFromDisposition(std::string_view header) {
  size_t pos = header.find("filename=");
  if (pos == std::string_view::npos) return "";
  // 9 is the length of "filename=". The value runs to the next quote, or to the end of the header
  // if there is none.
  std::string_view rest = header.substr(pos + 9);
  if (!rest.empty() && rest[0] == '"') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('"'));
  // Only the part after the last slash is kept, so "a/b.tar.gz" gives "b.tar.gz" and the result
  // cannot name another directory.
  if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest = rest.substr(slash + 1);
  if (rest == "." || rest == "..") return "";  // names a directory, not a file
  return std::string(rest);
}

std::string DefaultBundleName(std::string_view project, const Timestamp& local) {
  return "tavrin-support-" + SanitizeFilename(project) + "-" + FormatFileStamp(local) + ".tar.gz";
}

std::vector<std::string> ParseTableList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  // Blank pieces are dropped, while order and duplicates are kept: " a, ,b,a" gives a, b, a.
  for (const auto& piece : Split(s, ",")) {
    auto t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

StatsView ParseStats(const Json& j) {
  StatsView s;
  if (!j.is_object()) return s;
  s.phase = Str(j, "Phase");
  s.elapsed_seconds = Num(j, "ElapsedSeconds");
  s.eta_seconds = Num(j, "ETASeconds");
  const Json& rows = Obj(j, "Rows");
  s.rows_total = Int(rows, "Total");
  s.rows_transferred = Int(rows, "Transferred");
  s.rate = Num(rows, "RatePerSecond");
  s.read_rate = Num(rows, "ReadRate");
  s.write_rate = Num(rows, "WriteRate");
  const Json& config = Obj(j, "Config");
  s.batch_size = Int(config, "batch_size");
  s.table_workers = Int(config, "table_workers");
  s.segment_workers = Int(config, "segment_workers");
  if (auto it = j.find("resource"); it != j.end() && it->is_object()) {
    StatsView::Resource r;
    r.tasks = Int(*it, "Tasks");
    r.mem_alloc_mb = Num(*it, "MemAllocMB");
    r.mem_sys_mb = Num(*it, "MemSysMB");
    r.gc_num = Int(*it, "GCNum");
    r.cpu_percent = Num(*it, "CPUPercent");
    s.resource = r;
  }
  s.post_schema_status = Str(j, "PostSchemaStatus");
  if (auto it = j.find("TableDetails"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      StatsView::Table table{Str(t, "Name"), Str(t, "Status"), Str(t, "Error"), Int(t, "Transferred"), Int(t, "Total"),
                             Int(t, "ValuesChanged")};
      if (auto secs = t.find("Seconds"); secs != t.end() && secs->is_number()) table.seconds = secs->get<double>();
      s.tables.push_back(std::move(table));
    }
  }
  if (auto it = j.find("Errors"); it != j.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string()) s.errors.push_back(e.get<std::string>());
  }
  s.paused_seconds = Num(j, "PausedSeconds");
  if (auto it = j.find("FromStore"); it != j.end() && it->is_boolean()) s.from_store = it->get<bool>();
  if (auto it = j.find("Phases"); it != j.end() && it->is_array()) {
    for (const auto& p : *it)
      if (p.is_object()) s.phases.push_back({Str(p, "Name"), Num(p, "Seconds")});
  }
  return s;
}

std::string ProgressLine(const StatsView& s) {
  std::string line = fmt::format("{}: {} / {} rows ({}%), {:.0f}/s", s.phase, FmtInt(s.rows_transferred),
                                 FmtInt(s.rows_total), Percent(s.rows_transferred, s.rows_total), s.rate);
  if (s.eta_seconds > 0) line += ", ETA " + FmtDuration(s.eta_seconds);
  return line;
}

namespace {

// A phase as the closing report names it.
std::string PhaseName(std::string_view phase) {
  if (phase == "schema") return "schema";
  if (phase == "in_progress") return "rows";
  if (phase == "post_schema") return "indexes and constraints";
  if (phase == "verifying") return "verification";
  return std::string(phase);
}

}  // namespace

std::string RenderSummary(const StatsView& s) {
  std::string out = fmt::format("Migration complete. Transferred {} rows in {:.1f}s", FmtInt(s.rows_transferred),
                                s.elapsed_seconds);
  if (s.paused_seconds > 0) out += " (paused " + FmtSeconds(s.paused_seconds) + " besides)";
  out += ".\n";
  if (!s.tables.empty()) {
    size_t width = 5;  // "Table"
    bool timed = false, changed = false;
    for (const auto& t : s.tables) {
      width = std::max(width, CodePoints(t.name));
      timed = timed || t.seconds >= 0;
      changed = changed || t.values_changed > 0;
    }
    // Columns the service gave nothing for are left out.
    auto line = [&](std::string_view name, std::string_view rows, std::string_view time, std::string_view values) {
      std::string out = fmt::format("  {}  {:>12}", PadRight(name, width), rows);
      if (timed) out += fmt::format("  {:>8}", time);
      if (changed) out += fmt::format("  {}", values);
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out + "\n";
    };
    out += "\n" + line("Table", "Rows", "Time", "Changed values");
    for (const auto& t : s.tables)
      out += line(t.name, t.status == "done" ? FmtInt(t.transferred) : t.status,
                  t.seconds >= 0 ? FmtSeconds(t.seconds) : "", t.values_changed > 0 ? FmtInt(t.values_changed) : "");
    if (changed) out += "  (values written other than as read: the service log names the columns)\n";
  }
  if (!s.phases.empty()) {
    std::vector<std::string> parts;
    for (const auto& p : s.phases) parts.push_back(PhaseName(p.name) + " " + FmtSeconds(p.seconds));
    out += "\nPhases: " + Join(parts, ", ") + "\n";
  }
  return out;
}

std::string RenderSchemaWarnings(const Json& migration) {
  if (!migration.is_object()) return {};
  auto it = migration.find("schema_warnings");
  if (it == migration.end() || !it->is_array() || it->empty()) return {};
  std::string out = fmt::format("Not carried to the target ({}):\n", it->size());
  for (const auto& w : *it)
    if (w.is_string()) out += "  - " + w.get<std::string>() + "\n";
  return out;
}

std::string RenderSnapshots(const Json& migration) {
  if (!migration.is_object()) return {};
  auto it = migration.find("snapshots");
  if (it == migration.end() || !it->is_array() || it->empty()) return {};
  auto number = [](const Json& j, const char* key) {
    auto v = j.find(key);
    return v != j.end() && v->is_number() ? v->get<double>() : 0.0;
  };
  std::string out;
  const bool several = it->size() > 1;
  for (const auto& s : *it) {
    if (!s.is_object()) continue;
    const std::string mode = Str(s, "mode");
    std::string line = several ? fmt::format("Source, run {}: ", static_cast<int64_t>(number(s, "run"))) : std::string("Source: ");
    if (mode == "none") {
      line += "read without a snapshot, so the copy is not of one instant";
    } else {
      line += fmt::format("{} snapshot taken {}, held {}", Str(s, "engine"), Str(s, "taken_at"),
                          FmtSeconds(number(s, "held_seconds")));
      line += mode == "one_reader" ? ", read by one reader" : ", shared by every reader";
      if (const double w = number(s, "writers_held_seconds"); w > 0)
        line += fmt::format("; writers held back {:.0f} ms", w * 1000);
      if (auto p = Str(s, "position"); !p.empty()) line += "; position " + p;
    }
    out += line + "\n";
    if (auto t = s.find("tables_outside"); t != s.end() && t->is_array() && !t->empty()) {
      std::vector<std::string> names;
      for (const auto& n : *t)
        if (n.is_string()) names.push_back(n.get<std::string>());
      out += "  not held in it (no transactions): " + Join(names, ", ") + "\n";
    }
    if (auto n = s.find("notes"); n != s.end() && n->is_array())
      for (const auto& note : *n)
        if (note.is_string()) out += "  - " + note.get<std::string>() + "\n";
  }
  return out;
}

std::string RenderVerification(const Json& tables) {
  if (!tables.is_array() || tables.empty()) return {};
  size_t width = 5;  // "TABLE"
  for (const auto& t : tables) width = std::max(width, Str(t, "table_name").size());
  std::string out = fmt::format("Verification:\n  {:<{}}  {:<8}  {:>12}  {:>12}  {}\n", "TABLE", width, "RESULT",
                                "SOURCE ROWS", "TARGET ROWS", "DETAIL");
  for (const auto& t : tables) {
    auto count = [&](const char* key) {
      auto it = t.find(key);
      return it != t.end() && it->is_number_integer() ? FmtInt(it->get<int64_t>()) : std::string("-");
    };
    out += fmt::format("  {:<{}}  {:<8}  {:>12}  {:>12}  {}\n", Str(t, "table_name"), width, Str(t, "status"),
                       count("source_rows"), count("target_rows"), Str(t, "detail"));
  }
  return out;
}

// Returns one string per screen line without line ends. The number of lines varies with the
// optional parts and the number of tables, so a caller that redraws has to count them each time.
std::vector<std::string> RenderProgress(const StatsView& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Phase: {}  Elapsed: {}  ETA: {}", PadRight(s.phase, 14), FmtDuration(s.elapsed_seconds),
                              FmtDuration(s.eta_seconds)));
  lines.push_back(fmt::format("Rows:  {} / {}   Rate: {:.0f}/s", FmtInt(s.rows_transferred), FmtInt(s.rows_total), s.rate));
  if (s.read_rate > 0 || s.write_rate > 0)
    lines.push_back(fmt::format("Read:  {:.0f}/s   Write: {:.0f}/s", s.read_rate, s.write_rate));
  lines.push_back(fmt::format("Batch: {} rows   Table workers: {}   Segment workers: {}", FmtInt(s.batch_size),
                              s.table_workers, s.segment_workers));
  if (s.resource) {
    const auto& r = *s.resource;
    lines.push_back(fmt::format("Tasks: {:<5}  Heap: {:.1f} MiB  Sys: {:.1f} MiB  CPU: {:.1f}%  GC: {}", r.tasks,
                                r.mem_alloc_mb, r.mem_sys_mb, r.cpu_percent, r.gc_num));
  }
  lines.push_back(Rule(60));
  if (s.phase == "post_schema" && !s.post_schema_status.empty()) lines.push_back("  → " + s.post_schema_status);
  for (const auto& t : s.tables) {
    std::string icon, detail;
    if (t.status == "done") {
      icon = "✓";
      detail = FmtInt(t.transferred) + " rows";
      if (t.values_changed > 0) detail += fmt::format(", {} values changed", FmtInt(t.values_changed));
    } else if (t.status == "failed") {
      icon = "✗";
      detail = "failed";
    } else if (t.status == "counting") {
      icon = "◐";
      detail = "counting rows...";
    } else if (t.status == "in_progress") {
      icon = "●";
      detail = fmt::format("{} / {} rows  ({}%)", FmtInt(t.transferred), FmtInt(t.total), Percent(t.transferred, t.total));
    } else if (t.status == "not_started") {
      icon = "·";
      detail = "not started";
    } else {
      // Takes an unknown or empty status as well. The phase then decides what the table is said to
      // wait for.
      icon = "○";
      detail = s.phase == "schema" ? "waiting for schema" : s.phase == "post_schema" ? "waiting for indexes" : "pending";
    }
    // Shortening comes before padding so that a long name cannot shift the detail column; the
    // ellipsis takes the thirtieth place.
    lines.push_back(fmt::format("  {}  {}  {}", icon, PadRight(Shorten(t.name, 30, 29), 30), detail));
    if (t.status == "failed" && !t.error.empty()) lines.push_back("     └─ " + Shorten(t.error, 72, 71));
  }
  for (const auto& e : s.errors) lines.push_back("  ERROR: " + e);
  return lines;
}

HistoryRow ParseHistoryRow(const Json& j) {
  HistoryRow r;
  if (!j.is_object()) return r;
  r.timestamp = Str(j, "timestamp");
  r.phase = Str(j, "phase");
  r.elapsed_secs = Num(j, "elapsed_secs");
  r.rows_total = Int(j, "rows_total");
  r.rows_transferred = Int(j, "rows_transferred");
  r.rate_per_sec = Num(j, "rate_per_sec");
  r.read_rate = Num(j, "read_rate");
  r.write_rate = Num(j, "write_rate");
  r.mem_alloc_mb = Num(j, "mem_alloc_mb");
  r.cpu_percent = Num(j, "cpu_percent");
  return r;
}

std::string RenderHistory(std::string_view migration_id, const std::vector<HistoryRow>& rows) {
  std::string out = fmt::format("Migration {} - {} recorded snapshots\n", migration_id, rows.size());
  out += Rule(100) + "\n";
  out += fmt::format("{:<8}  {:<12}  {:<20}  {:<10}  {:<10}  {:<10}  {:<8}  {:<8}\n", "Elapsed", "Phase", "Rows",
                     "Rate/s", "Read/s", "Write/s", "Mem(MB)", "CPU%");
  out += Rule(100) + "\n";
  double peak = 0;
  for (const auto& r : rows) {
    int64_t pct = Percent(r.rows_transferred, r.rows_total);
    std::string rows_text = fmt::format("{}/{} ({}%)", FmtInt(r.rows_transferred), FmtInt(r.rows_total), pct);
    out += fmt::format("{}  {}  {}  {:<10.0f}  {:<10.0f}  {:<10.0f}  {:<8.1f}  {:<8.1f}\n",
                       PadRight(FmtSeconds(r.elapsed_secs), 8), PadRight(r.phase, 12), PadRight(rows_text, 20),
                       r.rate_per_sec, r.read_rate, r.write_rate, r.mem_alloc_mb, r.cpu_percent);
    peak = std::max(peak, r.rate_per_sec);
  }
  out += Rule(100) + "\n";
  if (!rows.empty()) {
    const auto& last = rows.back();
    out += fmt::format("Duration: {}  |  Final: {} rows transferred  |  Peak rate: {:.0f}/s\n",
                       FmtSeconds(last.elapsed_secs), FmtInt(last.rows_transferred), peak);
    out += fmt::format("Start: {}  |  End: {}\n", rows.front().timestamp, last.timestamp);
  }
  return out;
}

std::string FormatDuration(double seconds) {
  // Rounding comes before the split, so 59.6 becomes 60 and prints as "1m00s", not as "60s". Hours
  // are not split off: 3725 gives "62m05s".
  int64_t total = std::isfinite(seconds) && std::fabs(seconds) < 9.2e18 ? std::llround(seconds) : 0;
  int64_t m = total / 60, sec = total % 60;
  if (m <= 0) return fmt::format("{}s", sec);
  return fmt::format("{}m{:02}s", m, sec);
}

std::string RenderCollectionFields(const Json& schema) {
  if (!schema.is_object()) return "";
  auto it = schema.find("fields");
  if (it == schema.end() || !it->is_array() || it->empty()) return "";
  // The target's own spelling beside the plan's type, where the analysis
  // names the target.
  const std::string target = Str(schema, "target");
  auto line = [&](std::string_view field, std::string_view type, std::string_view target_type,
                  std::string_view strategy, std::string_view rest) {
    std::string out = "  " + PadRight(field, 30) + "  " + PadRight(type, 20) + "  ";
    if (!target.empty()) out += PadRight(target_type, 20) + "  ";
    return out + PadRight(strategy, 11) + "  " + std::string(rest) + "\n";
  };
  std::string out = line("Field", "Type", target + " Type", "Strategy", "Coverage");
  out += "  " + std::string(target.empty() ? 75 : 97, '-') + "\n";
  std::vector<std::string> notes;
  for (const auto& field : *it) {
    const Json& row = Obj(field, "plan_row");  // members missing or mistyped read as empty
    const Json& freq = Obj(field, "frequency");
    double total = Num(freq, "total_docs");
    std::string coverage = total > 0 ? fmt::format("{:.0f}%", Num(freq, "occurrences") / total * 100) : "";
    auto poly = freq.find("polymorphic");
    bool polymorphic = poly != freq.end() && poly->is_boolean() && poly->get<bool>();
    out += line(Str(row, "field_name"), Str(row, "pg_type"), Str(row, "target_type"), Str(row, "strategy"),
                coverage + (polymorphic ? " [polymorphic]" : ""));
    // What the analysis did with a field beyond its type; the polymorphic
    // ones are flagged in the table already.
    if (auto w = field.find("warnings"); w != field.end() && w->is_array())
      for (const auto& text : *w)
        if (text.is_string() && !text.get<std::string>().starts_with("polymorphic field: "))
          notes.push_back(Str(row, "field_name") + ": " + text.get<std::string>());
  }
  if (auto w = schema.find("warnings"); w != schema.end() && w->is_array())
    for (const auto& text : *w)
      if (text.is_string()) notes.push_back(text.get<std::string>());
  for (const auto& n : notes) out += "  Note: " + n + "\n";
  return out;
}

std::string RenderPlanCollection(const std::string& name, const Json& rows) {
  auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e,
                 std::string_view f) {
    return fmt::format("  {}  {}  {}  {}  {}  {}\n", PadRight(a, 30), PadRight(b, 20), PadRight(c, 16), PadRight(d, 16),
                       PadRight(e, 11), f);
  };
  std::string out = "Collection: " + name + "\n";
  out += line("Mongo Field", "Column", "Type", "Target Type", "Strategy", "Flags");
  out += "  " + std::string(107, '-') + "\n";
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      auto flag = [&](const char* key, bool absent) {
        auto it = r.find(key);
        return it != r.end() && it->is_boolean() ? it->get<bool>() : absent;
      };
      std::vector<std::string> flags;
      if (flag("is_pk", false)) flags.push_back("PK");
      if (flag("overridden", false)) flags.push_back("overridden");
      if (!flag("seen", true)) flags.push_back("unseen");
      out += line(Str(r, "field_name"), Str(r, "pg_column"), Str(r, "pg_type"), Str(r, "target_type"),
                  Str(r, "strategy"), Join(flags, " "));
    }
  }
  return out + "\n";
}

}  // namespace tavrin::cmd
