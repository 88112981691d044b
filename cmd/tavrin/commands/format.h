// Pure text helpers of the command-line client: number and duration forms, the
// live progress panel, the statistics history table, bundle file names and the
// default text form of decoded JSON values used in error messages. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time.h"

namespace tavrin::cmd {

// 1234567 -> "1,234,567"; 999 -> "999"; -1234 -> "-1,234".
std::string FmtInt(int64_t n);

// Whole seconds (truncated toward zero): "59s", "59m 59s", "1h 0m", "1d 1h".
std::string FmtDuration(double seconds);

// A run's or a table's time: tenths of a second below a minute ("0.4s",
// "12.0s"), FmtDuration above.
std::string FmtSeconds(double seconds);

// The client's byte count: "1023 bytes", "1.0 KB", "1.0 MB", "1.0 GB".
std::string HumanSize(int64_t n);

// Every byte that is not an ASCII letter, digit, "-" or "_" becomes one "_".
std::string SanitizeFilename(std::string_view s);

// The text a value decoded from JSON prints as in messages: strings bare, null as
// "<nil>", numbers in their shortest form (1e+06 from a million up), lists as
// "[a b]", objects as "map[k:v]" with keys in byte order.
std::string ValueText(const nlohmann::ordered_json& v);

// A copy of `j` with every object's members in ascending byte order of keys,
// as projects and analyses are printed.
nlohmann::ordered_json SortedKeys(const nlohmann::ordered_json& j);

// "server error %d: %v" with the `error` member of a JSON object reply (or
// "<nil>" when the body is not an object or has no such member).
std::string ServerErrorText(int status, std::string_view body);

// The file name a Content-Disposition header suggests: the text after
// `filename=` (and an optional quote) up to the next quote, reduced to its last
// path segment. Empty when the header names none.
std::string FileNameFromDisposition(std::string_view header);

// "tavrin-support-<sanitised project>-<yyyymmdd>-<hhmmss>.tar.gz" at `local`.
std::string DefaultBundleName(std::string_view project, const Timestamp& local);

// `--tables`: split at commas, trim each piece, drop empty pieces.
std::vector<std::string> ParseTableList(std::string_view s);

// The members of a statistics snapshot the progress panel reads.
struct StatsView {
  struct Table {
    std::string name, status, error;
    int64_t transferred = 0, total = 0;
    int64_t values_changed = 0;  // written other than as read (a zero date as NULL, ...)
    double seconds = -1;         // the table's copy time; -1 when the service gave none
  };
  struct Phase {
    std::string name;
    double seconds = 0;
  };
  struct Resource {
    int64_t tasks = 0, gc_num = 0;
    double mem_alloc_mb = 0, mem_sys_mb = 0, cpu_percent = 0;
  };
  std::string phase;
  double elapsed_seconds = 0, eta_seconds = 0;
  int64_t rows_total = 0, rows_transferred = 0;
  double rate = 0, read_rate = 0, write_rate = 0;
  int64_t batch_size = 0, table_workers = 0, segment_workers = 0;
  std::optional<Resource> resource;
  std::string post_schema_status;
  std::vector<Table> tables;
  std::vector<std::string> errors;
  double paused_seconds = 0;
  std::vector<Phase> phases;  // in the order the run went through them
  bool from_store = false;    // no run of the service follows the migration
};

// Reads a snapshot document; members that are missing or of another type keep
// their zero values.
StatsView ParseStats(const nlohmann::ordered_json& j);

// The panel lines, without newlines.
std::vector<std::string> RenderProgress(const StatsView& s);

// One line of plain progress: phase, rows, rate and the time left.
std::string ProgressLine(const StatsView& s);

// The closing report of a completed run: rows and time, then per table its
// rows, time and changed values, and the time of each phase.
std::string RenderSummary(const StatsView& s);

// A migration's schema warnings (what it could not carry), one per line under
// a heading; empty when it has none.
std::string RenderSchemaWarnings(const nlohmann::ordered_json& migration);

// What each run of a migration read its source as (its "snapshots" list): one
// instant shared by every reader, one reader's instant, or none, with when
// and for how long, how long the source's writers waited, the position, the
// tables the snapshot could not hold and its notes; empty when the record has
// none.
std::string RenderSnapshots(const nlohmann::ordered_json& migration);

// The verification table of a migration's "verification" list; empty for none.
std::string RenderVerification(const nlohmann::ordered_json& tables);

// One stored statistics sample, as the history table reads it.
struct HistoryRow {
  std::string timestamp, phase;
  double elapsed_secs = 0, rate_per_sec = 0, read_rate = 0, write_rate = 0, mem_alloc_mb = 0, cpu_percent = 0;
  int64_t rows_total = 0, rows_transferred = 0;
};

HistoryRow ParseHistoryRow(const nlohmann::ordered_json& j);

// The whole history report for a non-empty list of samples.
std::string RenderHistory(std::string_view migration_id, const std::vector<HistoryRow>& rows);

// The sampling spinner's elapsed time: rounded to whole seconds, "59s", then
// minutes and two-digit seconds without an hours part ("1m00s", "120m00s").
std::string FormatDuration(double seconds);

// The field table of one analyzed collection (`schema` of a "collection" event);
// empty when it has no fields.
std::string RenderCollectionFields(const nlohmann::ordered_json& schema);

// One collection of a stored schema plan: its heading, header, rule, a line per
// plan row and an empty line.
std::string RenderPlanCollection(const std::string& name, const nlohmann::ordered_json& rows);

}  // namespace tavrin::cmd
