// The command tree. This is the only file that includes the command-line parser:
// it declares every command and flag, renders help, checks argument counts and
// dispatches to the command functions, which know nothing of the parser.
#include "cmd/tavrin/commands/root.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/tavrin/commands/analyze.h"
#include "cmd/tavrin/commands/client.h"
#include "cmd/tavrin/commands/copy.h"
#include "cmd/tavrin/commands/docs.h"
#include "cmd/tavrin/commands/follow.h"
#include "cmd/tavrin/commands/migrate.h"
#include "cmd/tavrin/commands/project.h"
#include "cmd/tavrin/commands/server.h"
#include "cmd/tavrin/commands/support_bundle.h"
#include "core/json.h"
#include "core/strings.h"

namespace tavrin::cmd {

namespace {

// The long texts replace a command's one-line description at the top of its own help; the one-line
// form still appears in the parent's command list.
constexpr const char* kRootLong =
    "Tavrin migrates data between any supported databases.\n"
    "\n"
    "Start the API server first:\n"
    "  tavrin server\n"
    "\n"
    "Then use projects and migrations:\n"
    "  tavrin project create --name myproject --source sqlite:///src.db --target sqlite:///dst.db\n"
    "  tavrin project use myproject\n"
    "  tavrin migrate";

constexpr const char* kMigrateLong =
    "Start a migration for the active project (set via 'tavrin project use') or --project.\n"
    "\n"
    "Examples:\n"
    "  tavrin migrate\n"
    "  tavrin migrate --project prod-to-staging\n"
    "  tavrin migrate --resume            (the project's latest failed or paused migration)\n"
    "  tavrin migrate --resume <migration-id>";

constexpr const char* kCopyLong =
    "Copy a database in one command: tables, rows, indexes, foreign keys and CHECK\n"
    "constraints, as 'tavrin migrate' does, with the same flags.\n"
    "\n"
    "It uses the service at --server when one answers there (the copy is then kept\n"
    "as a project of that service); otherwise it runs a service inside this process\n"
    "for this copy alone, with its state in a temporary folder (or --state), and\n"
    "exits with the copy's outcome.\n"
    "\n"
    "Examples:\n"
    "  tavrin copy sqlite:///data/shop.db postgres://app@127.0.0.1/shop\n"
    "  tavrin copy 'mysql://root@127.0.0.1/shop' sqlite:///tmp/shop.db --table-workers 4 --verify";

constexpr const char* kUpdateLong =
    "Change a project's connections, name, description or default settings; what is\n"
    "not given stays as it is. A new --source or --target replaces that connection\n"
    "whole (a mistyped password is fixed this way, without making the project again).\n"
    "\n"
    "Examples:\n"
    "  tavrin project update shop --source 'postgres://reader:new-secret@db1:5432/shop'\n"
    "  tavrin project update shop --name shop-2026 --batch-size 5000";

constexpr const char* kAnalyzeLong =
    "Connects to the project's MongoDB source, samples documents from each\n"
    "collection, and infers a schema plan for the project's target: a column per\n"
    "field, documents kept whole as JSON (map-like ones always), arrays of\n"
    "documents as child tables, no table wider than the target allows. The plan\n"
    "is saved and can be reviewed and changed with 'project schema'.\n"
    "\n"
    "For relational sources (Postgres, MySQL, SQLite) this command runs a schema\n"
    "diff against the target and reports compatibility issues.";

constexpr const char* kSupportBundleLong =
    "Generate a tar.gz file containing diagnostic information for troubleshooting.\n"
    "\n"
    "The bundle includes:\n"
    "  - System info (Tavrin version, OS, runtime version)\n"
    "  - Project configuration (credentials redacted)\n"
    "  - Source and target database info\n"
    "  - Preflight/permissions check results\n"
    "  - Migration history and errors\n"
    "  - Table schemas\n"
    "  - Schema plan (for MongoDB projects)\n"
    "\n"
    "Sensitive information like passwords and API keys are automatically redacted.";

constexpr const char* kCompletionLong =
    "Print a completion script for bash, zsh or fish on standard output.\n"
    "\n"
    "  source <(tavrin completion bash)                            # bash, this shell\n"
    "  tavrin completion zsh > \"${fpath[1]}/_tavrin\"               # zsh\n"
    "  tavrin completion fish > ~/.config/fish/completions/tavrin.fish\n"
    "\n"
    "'cmake --install' puts all three where the shells find them.";

// How many positional arguments a command takes.
enum class Args { kAny, kExactlyOne, kExactlyTwo, kAtMostOne };

// A flag as help, the manual and the completions show it.
using FlagInfo = DocFlag;

// What the help of a command shows, and what running it does.
struct CommandInfo {
  std::string use;    // usage line: the name and its arguments
  std::string short_help;
  std::string long_help;
  Args args = Args::kAny;
  std::vector<FlagInfo> flags;
  // Runs the command with its positional arguments; empty for help-only groups.
  std::function<Result<>(const std::vector<std::string>&)> action;
  std::vector<std::string> positional;  // filled by the parser
  bool hidden = false;                  // left out of help, the manual and completions
};

// Declares commands and flags with the parser and, in the same step, records what help and
// dispatch need, keyed by the parser's own command object. `Add` or `Root` must come before `Flag`
// for the same command, since flags are attached to an existing record. After parsing, `Execute`
// looks up the chosen command here and runs its action.
class Tree {
 public:
  // Throws std::out_of_range for a command that was not registered through `Add` or `Root`.
  CommandInfo& Info(const CLI::App* app) { return info_.at(app); }
  // Returns null instead of throwing, which lets the help formatter answer with empty text.
  const CommandInfo* Find(const CLI::App* app) const {
    auto it = info_.find(app);
    return it == info_.end() ? nullptr : &it->second;
  }

  CLI::App* Add(CLI::App* parent, const std::string& use, const std::string& short_help, Args args,
                std::string long_help = "") {
    // For "delete <name>" the name is "delete"; without a space `find` gives npos and the whole
    // string is used.
    std::string name = use.substr(0, use.find(' '));
    CLI::App* app = parent->add_subcommand(name, short_help);
    app->set_help_flag("-h,--help", "help for " + name);
    CommandInfo& info = info_[app];
    info.use = use;
    info.short_help = short_help;
    info.long_help = std::move(long_help);
    info.args = args;
    // Goes in first so that the list is never empty when `Record` inserts before its last row.
    info.flags.push_back({"h", "help", "", "", "help for " + name});
    // Every command collects its positional words itself, so that counts are
    // checked here and stray words never reach another command.
    app->add_option("args", info.positional)->group("");
    // Once a command is chosen its siblings stop being commands, so a word such
    // as a project named "list" reaches `project delete` as its argument.
    app->preparse_callback([parent, app](std::size_t) {
      // With a filter the parser returns all declared subcommands; without one it returns just
      // those met on the command line, and the siblings would be missed.
      for (CLI::App* sibling : parent->get_subcommands([](const CLI::App*) { return true; }))
        if (sibling != app) sibling->disabled();
    });
    return app;
  }

  // The root has no parent and gets no help row here; `Execute` appends the rows for --help and
  // --version itself. Its positional words are what is left when no command matched, and they feed
  // the "unknown command" message.
  CommandInfo& Root(CLI::App* root) {
    CommandInfo& info = info_[root];
    info.use = "tavrin";
    info.short_help = "Universal database transfer tool";
    info.long_help = kRootLong;
    root->add_option("args", info.positional)->group("");
    return info;
  }

  // The variable's value at this moment becomes the default shown in help, so options must hold
  // their defaults before the call. The parser writes to the variable during parsing, so it has to
  // outlive that.
  void Flag(CLI::App* app, const std::string& names, std::string* var, const std::string& help) {
    auto* opt = app->add_option(names, *var, help);
    Record(app, opt, "string", var->empty() ? "" : Quote(*var), help);
  }
  // Zero is treated as "no default" and not shown.
  void Flag(CLI::App* app, const std::string& names, int* var, const std::string& help) {
    auto* opt = app->add_option(names, *var, help);
    Record(app, opt, "int", *var == 0 ? "" : std::to_string(*var), help);
  }
  // `type` changes just the word shown in help, not how the value is parsed. A default of 1000
  // prints as "(default 1000)", while the 0 of migrate's --batch-size prints nothing.
  void Flag(CLI::App* app, const std::string& names, int64_t* var, const std::string& help,
            const char* type = "int") {
    auto* opt = app->add_option(names, *var, help);
    Record(app, opt, type, *var == 0 ? "" : std::to_string(*var), help);
  }
  void Flag(CLI::App* app, const std::string& names, double* var, const std::string& help) {
    auto* opt = app->add_option(names, *var, help);
    Record(app, opt, "float64", *var == 0 ? "" : fmt::format("{}", *var), help);
  }
  // Switches take no value, so a word after one stays positional; `migrate --resume <id>` depends
  // on this.
  void Flag(CLI::App* app, const std::string& names, bool* var, const std::string& help) {
    auto* opt = app->add_flag(names, *var, help);
    Record(app, opt, "", "", help);
  }
  void Flag(CLI::App* app, const std::string& names, std::vector<std::string>* var, const std::string& help) {
    // One value per occurrence: `--set a=b word` leaves `word` positional.
    auto* opt = app->add_option(names, *var, help)->allow_extra_args(false);
    Record(app, opt, "stringArray", "", help);
  }

 private:
  // The parser hands back names without their dashes, which is the form `FlagInfo` stores.
  void Record(CLI::App* app, CLI::Option* opt, std::string type, std::string def, const std::string& help) {
    FlagInfo f;
    if (!opt->get_snames().empty()) f.short_name = opt->get_snames().front();
    // Each flag needs a long name: `front` on an empty list would be undefined behavior.
    f.long_name = opt->get_lnames().front();
    f.type = std::move(type);
    f.default_text = std::move(def);
    f.help = help;
    auto& flags = info_.at(app).flags;
    // A subcommand starts with [help], so adding name and then source gives [name, help] and
    // [name, source, help]. The root has no help row yet when its flag is recorded, so there the
    // row goes at the end.
    flags.insert(flags.end() - (app->get_parent() ? 1 : 0), f);  // keep --help last
  }

  // A std::map keeps its elements in place as others are added. That is required here: the parser
  // holds references to each `positional`, and `Execute` keeps a reference to the root's record.
  std::map<const CLI::App*, CommandInfo> info_;
};

// Walks up to the root and puts each parent's name in front: for `create` the path grows from
// "create" to "project create" to "tavrin project create".
std::string CommandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// Works in two passes, since the widest flag has to be known before the first help text can be
// placed.
std::string FlagLines(const std::vector<FlagInfo>& flags) {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const auto& f : flags) {
    // Six spaces take the same room as "  -n, ", so the long names line up with or without a short
    // one.
    std::string head = f.short_name.empty() ? "      " : "  -" + f.short_name + ", ";
    head += "--" + f.long_name;
    if (!f.type.empty()) head += " " + f.type;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    // Leaves three spaces after the widest entry. In `project create` the widest is "  -d,
    // --description string" with 26 characters; "  -n, --name string" has 19 and is followed by 26
    // - 19 + 3 = 10 spaces.
    out += heads[i] + std::string(width - heads[i].size() + 3, ' ') + flags[i].help;
    if (!flags[i].default_text.empty()) out += " (default " + flags[i].default_text + ")";
    out += "\n";
  }
  return out;
}

// Help in the layout every command shares: description, usage, subcommands,
// own flags, inherited flags.
class HelpFormatter : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(const Tree* tree) : tree_(tree) {}

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const CommandInfo* info = tree_->Find(app);
    if (!info) return "";
    std::string out = (info->long_help.empty() ? info->short_help : info->long_help) + "\n\n";
    const CLI::App* root = app;
    while (root->get_parent()) root = root->get_parent();

    std::string parent_path = app->get_parent() ? CommandPath(app->get_parent()) + " " : "";
    auto subs = app->get_subcommands([this](const CLI::App* s) {
      const CommandInfo* sub = tree_->Find(s);
      return sub && !sub->hidden;
    });
    out += "Usage:\n";
    if (info->action) out += "  " + parent_path + info->use + " [flags]\n";
    if (!subs.empty()) out += "  " + CommandPath(app) + " [command]\n";

    if (!subs.empty()) {
      out += "\nAvailable Commands:\n";
      size_t width = 0;
      for (const auto* s : subs) width = std::max(width, s->get_name().size());
      for (const auto* s : subs)
        out += "  " + s->get_name() + std::string(width - s->get_name().size() + 3, ' ') + s->get_description() + "\n";
    }
    out += "\nFlags:\n" + FlagLines(info->flags);
    if (app != root) {
      const CommandInfo* root_info = tree_->Find(root);
      std::vector<FlagInfo> global;
      for (const auto& f : root_info->flags)
        if (f.long_name == "server") global.push_back(f);
      out += "\nGlobal Flags:\n" + FlagLines(global);
    }
    if (!subs.empty())
      out += "\nUse \"" + CommandPath(app) + " [command] --help\" for more information about a command.\n";
    return out;
  }

 private:
  // Not owned; the tree must outlive the formatter's last use.
  const Tree* tree_;
};

Result<> CheckArgs(const CommandInfo& info) {
  size_t n = info.positional.size();
  if (info.args == Args::kExactlyOne && n != 1) return Fail("accepts 1 arg(s), received {}", n);
  if (info.args == Args::kExactlyTwo && n != 2) return Fail("accepts 2 arg(s), received {}", n);
  if (info.args == Args::kAtMostOne && n > 1) return Fail("accepts at most 1 arg(s), received {}", n);
  return {};
}

// The empty string is how the project commands say "use the active project".
std::string FirstOrEmpty(const std::vector<std::string>& args) { return args.empty() ? "" : args.front(); }

void PrintVersion(const OutputOptions& out) {
  if (out.json) {
    fmt::print("{}\n", json::Dump(json::Json{{"version", kVersion}, {"commit", BuildCommit()}, {"build_date", BuildDate()}}, 2));
    return;
  }
  fmt::print("Tavrin v{} (commit {}, built {})\n", kVersion, BuildCommit(), BuildDate());
}

// The engines this build reads and writes.
void PrintAdapters(const OutputOptions& out) {
  struct Adapter {
    const char* name;
    bool target;
  };
  constexpr Adapter kAdapters[] = {{"postgres", true}, {"mysql", true}, {"sqlite", true}, {"mongodb", false}};
  if (out.json) {
    json::Json list = json::Json::array();
    for (const auto& a : kAdapters) list.push_back({{"name", a.name}, {"source", true}, {"target", a.target}});
    fmt::print("{}\n", json::Dump(list, 2));
    return;
  }
  fmt::print("Supported adapters:\n");
  for (const auto& a : kAdapters) fmt::print("  {}{}\n", a.name, a.target ? "" : " (source only)");
}

// "unknown flag: --x" / "unknown shorthand flag: 'x' in -x" for the first word
// the parser could not place.
std::string UnknownFlagText(const std::string& word) {
  // `rfind` with position 0 tests for the prefix. The value is cut off, so "--foo=1" is reported
  // as "--foo".
  if (word.rfind("--", 0) == 0) return "unknown flag: " + word.substr(0, word.find('='));
  // Names the first letter alone: "-xyz" gives 'x' in -xyz. A lone "-" falls through to the
  // command message.
  if (word.size() > 1 && word[0] == '-') return fmt::format("unknown shorthand flag: '{}' in {}", word[1], word);
  return fmt::format("unknown command {} for {}", Quote(word), Quote("tavrin"));
}

// The failure, once, on standard error; the exit status it ends the process with.
int Report(const Error& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", e.message().c_str());
  return ExitStatusFor(e);
}

// Edit distance between two words (insertions, deletions, substitutions).
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The subcommand of `app` a mistyped word most likely meant: one within two
// edits, or one it begins; empty when none is close.
std::string Suggest(const CLI::App* app, const std::string& word) {
  std::string best;
  size_t best_distance = 3;
  for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    const std::string& name = sub->get_name();
    size_t d = Distance(ToLower(word), name);
    if (word.size() >= 2 && name.starts_with(ToLower(word))) d = std::min<size_t>(d, 1);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

// The tree as the manual and the completions describe it.
DocCommand Describe(const Tree& tree, const CLI::App* app) {
  const CommandInfo* info = tree.Find(app);
  DocCommand d;
  d.name = app->get_name();
  d.path = CommandPath(app);
  d.use = info->use;
  d.short_help = info->short_help;
  d.long_help = info->long_help;
  d.runnable = static_cast<bool>(info->action);
  d.flags = info->flags;
  for (const auto* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    const CommandInfo* s = tree.Find(sub);
    if (s && !s->hidden && sub->get_name() != "help") d.children.push_back(Describe(tree, sub));
  }
  return d;
}

// "unknown command "creat" for "tavrin project" — did you mean "create"?"
Error UnknownCommand(const CLI::App* app, const std::string& word) {
  std::string text = fmt::format("unknown command {} for {}", Quote(word), Quote(CommandPath(app)));
  if (std::string near = Suggest(app, word); !near.empty()) text += " — did you mean " + Quote(near) + "?";
  return Error(ErrorKind::kInvalid, std::move(text));
}

// The flags that shape a run, shared by `migrate` and `copy`.
void RunFlags(Tree& tree, CLI::App* app, MigrateOptions& run) {
  tree.Flag(app, "--recreate-schema", &run.recreate_schema, "Drop and recreate target tables before migrating");
  tree.Flag(app, "--truncate", &run.truncate, "Truncate target tables before loading data (keeps schema)");
  tree.Flag(app, "--table-workers", &run.table_workers, "Number of tables to migrate concurrently");
  tree.Flag(app, "--segment-workers", &run.segment_workers,
            "Number of parallel workers per table (splits by PK range; falls back to OFFSET when no integer PK)");
  tree.Flag(app, "--offset-segments", &run.offset_segments,
            "Force OFFSET-based segment splitting even when a PK is available (use with --segment-workers)");
  tree.Flag(app, "--batch-size", &run.batch_size,
            "Rows per batch (overrides the project default; 0 = use project default)");
  tree.Flag(app, "--bulk-copy", &run.bulk_copy,
            "Use PostgreSQL COPY protocol for writes (faster; requires target table to be empty — combine with "
            "--truncate or --recreate-schema)");
  tree.Flag(app, "--tables", &run.tables,
            "Comma-separated list of tables to migrate (e.g. orders,sales.customers: a PostgreSQL table outside public "
            "with its schema)");
  tree.Flag(app, "--accurate-counts", &run.accurate_counts,
            "Use accurate row counts instead of estimates (slower for MongoDB but shows correct progress)");
  tree.Flag(app, "--async-pipeline", &run.async_pipeline,
            "Overlap reading and writing for faster throughput (reads batch N+1 while writing batch N)");
  tree.Flag(app, "--verify", &run.verify,
            "After the copy, compare every table on both sides by row count and content checksum");
  tree.Flag(app, "--no-snapshot", &run.no_snapshot,
            "Read each page as the source is then, without holding one snapshot for the run (the copy is then not "
            "of one instant)");
}

// `--output text|json` and `--json` on a command that can print the service's
// documents.
void OutputFlags(Tree& tree, CLI::App* app, std::string* format, bool* json) {
  tree.Flag(app, "--output", format, "Output format: text or json (the service's documents, for scripts)");
  tree.Flag(app, "--json", json, "Same as --output json");
}

Result<OutputOptions> ReadOutput(const std::string& format, bool json) {
  OutputOptions out;
  if (format == "json" || json) out.json = true;
  else if (!format.empty() && format != "text")
    return Fail(ErrorKind::kInvalid, "--output must be text or json (got {})", Quote(format));
  return out;
}

}  // namespace

int Execute(int argc, char** argv) {
  Tree tree;
  CLI::App root("Universal database transfer tool", "tavrin");
  root.formatter(std::make_shared<HelpFormatter>(&tree));
  // Options of the root (--server) are read after any subcommand too; words the
  // parser cannot place are collected and reported below in our own words.
  root.fallthrough();
  root.allow_extras();
  root.set_help_flag("-h,--help", "help for tavrin");
  root.set_version_flag("-v,--version", fmt::format("tavrin version {}", kVersion), "version for tavrin");

  CommandInfo& root_info = tree.Root(&root);
  std::string server_addr = "http://localhost:8080";
  tree.Flag(&root, "--server", &server_addr, "Tavrin API server address");
  root_info.flags.push_back({"h", "help", "", "", "help for tavrin"});
  root_info.flags.push_back({"v", "version", "", "", "version for tavrin"});
  auto api = [&] { return ApiClient(server_addr); };
  // The output format of the commands that take one; each such command reads
  // the pair through `output()`.
  std::string output_format;
  bool output_json = false;
  auto output = [&] { return ReadOutput(output_format, output_json); };

  // server
  ServerOptions server_opts;
  CLI::App* server = tree.Add(&root, "server", "Start the Tavrin API server", Args::kAny);
  tree.Flag(server, "--addr", &server_opts.addr, "Address to listen on");
  tree.Flag(server, "--log-file", &server_opts.log_file, "Path to JSON log file (in addition to stderr text output)");
  tree.Flag(server, "--log-level", &server_opts.log_level, "Log level: debug, info, warn, error");
  // Added past the tree's records, so that no help text lists it: it exists
  // for the end-to-end tests alone.
  server->add_option("--test-page-holds", server_opts.test_page_holds);
  tree.Info(server).action = [&](const auto&) { return RunServer(server_opts); };

  // project and its subcommands
  CLI::App* project = tree.Add(&root, "project", "Manage migration projects", Args::kAny);

  CreateOptions create_opts;
  CLI::App* create = tree.Add(project, "create", "Create a new migration project", Args::kAny);
  tree.Flag(create, "-n,--name", &create_opts.name, "Project name");
  tree.Flag(create, "--source", &create_opts.source, "Source database DSN");
  tree.Flag(create, "--target", &create_opts.target, "Target database DSN");
  tree.Flag(create, "-d,--description", &create_opts.description, "Project description");
  tree.Flag(create, "--batch-size", &create_opts.batch_size, "Rows per batch (higher = faster, more memory)");
  tree.Flag(create, "--table-workers", &create_opts.table_workers, "Default number of tables to migrate concurrently");
  tree.Info(create).action = [&](const auto&) { return RunProjectCreate(api(), create_opts); };

  // update: the flags given change the project; the others leave it as it is.
  CreateOptions update_opts{.batch_size = 0, .table_workers = 0};  // no defaults: only what is given changes
  CLI::App* update = tree.Add(project, "update <name>", "Change a project's connections, name or settings",
                              Args::kExactlyOne, kUpdateLong);
  tree.Flag(update, "-n,--name", &update_opts.name, "New project name");
  tree.Flag(update, "--source", &update_opts.source, "Source database DSN");
  tree.Flag(update, "--target", &update_opts.target, "Target database DSN");
  tree.Flag(update, "-d,--description", &update_opts.description, "Project description");
  tree.Flag(update, "--batch-size", &update_opts.batch_size, "Rows per batch (higher = faster, more memory)");
  tree.Flag(update, "--table-workers", &update_opts.table_workers, "Default number of tables to migrate concurrently");
  tree.Info(update).action = [&](const auto& args) -> Result<> {
    auto given = [&](const char* flag) { return update->get_option(flag)->count() > 0; };
    UpdateOptions u;
    if (given("--name")) u.name = update_opts.name;
    if (given("--source")) u.source = update_opts.source;
    if (given("--target")) u.target = update_opts.target;
    if (given("--description")) u.description = update_opts.description;
    if (given("--batch-size")) u.batch_size = update_opts.batch_size;
    if (given("--table-workers")) u.table_workers = update_opts.table_workers;
    return RunProjectUpdate(api(), args.front(), u);
  };

  CLI::App* list_projects = tree.Add(project, "list", "List all migration projects", Args::kAny);
  OutputFlags(tree, list_projects, &output_format, &output_json);
  tree.Info(list_projects).action = [&](const auto&) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    return RunProjectList(api(), *out);
  };

  CLI::App* use = tree.Add(project, "use <name>", "Set the current project context", Args::kExactlyOne);
  tree.Info(use).action = [&](const auto& args) { return RunProjectUse(api(), args.front()); };

  CLI::App* show = tree.Add(project, "show", "Show the current project", Args::kAny);
  OutputFlags(tree, show, &output_format, &output_json);
  tree.Info(show).action = [&](const auto&) -> Result<> {
    if (auto out = output(); !out) return Unexpected(out.error());
    return RunProjectShow(api());  // the project's document either way
  };

  CLI::App* del = tree.Add(project, "delete <name>", "Delete a migration project", Args::kExactlyOne);
  tree.Info(del).action = [&](const auto& args) { return RunProjectDelete(api(), args.front()); };

  CLI::App* preflight =
      tree.Add(project, "preflight [name]", "Check connectivity and permissions for a project", Args::kAtMostOne);
  tree.Info(preflight).action = [&](const auto& args) { return RunProjectPreflight(api(), FirstOrEmpty(args)); };

  CLI::App* verify = tree.Add(project, "verify [name]",
                              "Compare source and target by row counts and content checksums, copying nothing",
                              Args::kAtMostOne);
  OutputFlags(tree, verify, &output_format, &output_json);
  tree.Info(verify).action = [&](const auto& args) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    return RunProjectVerify(api(), FirstOrEmpty(args), *out);
  };

  AnalyzeOptions analyze_opts;
  CLI::App* analyze = tree.Add(project, "analyze [name]",
                               "Sample source collections and infer schema plan (MongoDB sources)", Args::kAtMostOne,
                               kAnalyzeLong);
  tree.Flag(analyze, "--sample-size", &analyze_opts.sample_size,
            "fixed number of documents to sample per collection, below --sample-threshold (default 2000)");
  tree.Flag(analyze, "--sample-pct", &analyze_opts.sample_pct,
            "percentage of documents to sample once a collection reaches --sample-threshold (default 1.0)");
  tree.Flag(analyze, "--sample-threshold", &analyze_opts.sample_threshold,
            "estimated document count at which sampling switches from --sample-size to --sample-pct (default 100000)",
            "int64");
  tree.Flag(analyze, "--ai", &analyze_opts.ai, "enable AI annotations for ambiguous fields");
  OutputFlags(tree, analyze, &output_format, &output_json);
  tree.Info(analyze).action = [&](const auto& args) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    analyze_opts.output = *out;
    return RunProjectAnalyze(api(), FirstOrEmpty(args), analyze_opts);
  };

  SchemaOptions schema_opts;
  CLI::App* schema =
      tree.Add(project, "schema [name]", "Review or override the inferred schema plan", Args::kAtMostOne);
  tree.Flag(schema, "--set", &schema_opts.set,
            "override a field: collection.field=type or =strategy (direct, as_jsonb, flatten, child_table, skip); "
            "'*' in the field matches any run of characters (can repeat)");
  tree.Flag(schema, "--reset", &schema_opts.reset, "wipe the schema plan; combine with --collection to scope it");
  tree.Flag(schema, "--collection", &schema_opts.collection, "filter output or --reset to a single collection");
  tree.Flag(schema, "--export", &schema_opts.export_path, "write the plan to a JSON file ('-': standard output)");
  tree.Flag(schema, "--import", &schema_opts.import_path,
            "replace the plan of every collection a JSON plan file names with the file's");
  tree.Info(schema).action = [&](const auto& args) { return RunProjectSchema(api(), FirstOrEmpty(args), schema_opts); };

  // migrate
  MigrateOptions migrate_opts;
  CLI::App* migrate = tree.Add(&root, "migrate", "Run a migration for the current project", Args::kAny, kMigrateLong);
  tree.Flag(migrate, "-p,--project", &migrate_opts.project, "Project name (overrides current context)");
  tree.Flag(migrate, "--preflight", &migrate_opts.preflight, "Check connectivity and permissions without migrating");
  tree.Flag(migrate, "--status", &migrate_opts.status, "Re-attach to the latest migration and show live progress");
  tree.Flag(migrate, "--cancel", &migrate_opts.cancel, "Cancel the currently running migration");
  RunFlags(tree, migrate, migrate_opts);
  tree.Flag(migrate, "--history", &migrate_opts.history, "Show recorded stats history for the latest migration");
  tree.Flag(migrate, "--resume", &migrate_opts.resume,
            "Continue an interrupted, failed or paused migration from its last checkpoints (the latest one of the "
            "project unless a migration id follows)");
  OutputFlags(tree, migrate, &output_format, &output_json);
  tree.Info(migrate).action = [&](const auto& args) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    migrate_opts.output = *out;
    migrate_opts.resume_id = FirstOrEmpty(args);
    return RunMigrate(api(), migrate_opts);
  };

  // copy: a migration without a project or a service of one's own
  CopyOptions copy_opts;
  CLI::App* copy = tree.Add(&root, "copy <source> <target>", "Copy a database in one command, with or without a service",
                            Args::kExactlyTwo, kCopyLong);
  tree.Flag(copy, "--name", &copy_opts.name, "Name of the copy's project (default copy-<date>-<time>-<random>)");
  tree.Flag(copy, "--state", &copy_opts.state,
            "Folder for the state of a service of the copy's own, kept afterwards (default: a temporary one)");
  RunFlags(tree, copy, copy_opts.migrate);
  tree.Info(copy).action = [&](const auto& args) -> Result<> {
    copy_opts.source = args[0];
    copy_opts.target = args[1];
    const bool server_given = root.get_option("--server")->count() > 0;
    return RunCopy(server_addr, server_given, copy_opts, StartLocalService);
  };

  // version, list, support-bundle
  CLI::App* version = tree.Add(&root, "version", "Print Tavrin version", Args::kAny);
  OutputFlags(tree, version, &output_format, &output_json);
  tree.Info(version).action = [&](const auto&) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    PrintVersion(*out);
    return {};
  };

  CLI::App* adapters = tree.Add(&root, "list", "List supported database adapters", Args::kAny);
  OutputFlags(tree, adapters, &output_format, &output_json);
  tree.Info(adapters).action = [&](const auto&) -> Result<> {
    auto out = output();
    if (!out) return Unexpected(out.error());
    PrintAdapters(*out);
    return {};
  };

  std::string bundle_output;
  CLI::App* bundle = tree.Add(&root, "support-bundle [project-name]",
                              "Generate a diagnostic support bundle for a project", Args::kAtMostOne,
                              kSupportBundleLong);
  tree.Flag(bundle, "-o,--output", &bundle_output,
            "Output file path (default: tavrin-support-<project>-<timestamp>.tar.gz)");
  tree.Info(bundle).action = [&](const auto& args) {
    return RunSupportBundleCommand(api(), FirstOrEmpty(args), bundle_output);
  };

  CLI::App* completion = tree.Add(&root, "completion <shell>",
                                  "Print a completion script for bash, zsh or fish", Args::kExactlyOne,
                                  kCompletionLong);
  tree.Info(completion).action = [&](const auto& args) -> Result<> {
    auto script = Completion(Describe(tree, &root), args.front());
    if (!script) return Unexpected(script.error());
    fmt::print("{}", *script);
    return {};
  };

  // The manual page, written by the build from this tree.
  CLI::App* man = tree.Add(&root, "man", "Print the manual page", Args::kAny);
  tree.Info(man).hidden = true;
  tree.Info(man).action = [&](const auto&) -> Result<> {
    fmt::print("{}", ManPage(Describe(tree, &root), kVersion, BuildDate()));
    return {};
  };

  CLI::App* help = tree.Add(&root, "help [command]", "Help about any command", Args::kAny);
  tree.Info(help).action = [&](const auto& args) -> Result<> {
    const CLI::App* target = &root;
    for (const auto& word : args) {
      const CLI::App* next = nullptr;
      for (const auto* s : target->get_subcommands([](const CLI::App*) { return true; }))
        if (s->get_name() == word) next = s;
      if (!next) {
        std::string text = "unknown help topic " + Quote(word);
        if (std::string near = Suggest(target, word); !near.empty()) text += " — did you mean " + Quote(near) + "?";
        return Fail(ErrorKind::kInvalid, "{}", text);
      }
      target = next;
    }
    fmt::print("{}", root.get_formatter()->make_help(target, target->get_name(), CLI::AppFormatMode::Normal));
    return {};
  };

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", root.help());
    return 0;
  } catch (const CLI::CallForVersion& v) {
    fmt::print("{}\n", v.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return Report(Error(ErrorKind::kInvalid, e.what()));
  }

  if (auto extra = root.remaining(true); !extra.empty()) return Report(Error(ErrorKind::kInvalid, UnknownFlagText(extra.front())));

  CLI::App* chosen = &root;
  while (!chosen->get_subcommands().empty()) chosen = chosen->get_subcommands().front();
  CommandInfo& info = tree.Info(chosen);
  if (!info.action) {
    // A group given a word that names none of its commands.
    if (!info.positional.empty()) return Report(UnknownCommand(chosen, info.positional.front()));
    fmt::print("{}", root.help());
    return 0;
  }
  if (auto r = CheckArgs(info); !r) return Report(r.error());
  auto result = info.action(info.positional);
  std::fflush(stdout);
  if (!result) return Report(result.error());
  return 0;
}

}  // namespace tavrin::cmd
