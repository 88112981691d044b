#include "cmd/tavrin/commands/docs.h"

#include <fmt/format.h>

#include "cmd/tavrin/commands/follow.h"
#include "core/strings.h"

namespace tavrin::cmd {

namespace {

// Text for roff: backslashes and hyphens escaped, and a line that would start
// with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string FlagHead(const DocFlag& f) {
  std::string head = f.short_name.empty() ? "" : "-" + f.short_name + ", ";
  head += "--" + f.long_name;
  if (!f.type.empty()) head += " " + f.type;
  return head;
}

void Walk(const DocCommand& c, std::vector<const DocCommand*>& out) {
  out.push_back(&c);
  for (const auto& child : c.children) Walk(child, out);
}

// Every command of the tree, the root first, parents before their children.
std::vector<const DocCommand*> All(const DocCommand& root) {
  std::vector<const DocCommand*> out;
  Walk(root, out);
  return out;
}

// The words a shell may complete after `c`: its commands, its flags and the
// flags every command inherits from the root.
std::vector<std::string> Candidates(const DocCommand& root, const DocCommand& c) {
  std::vector<std::string> words;
  for (const auto& child : c.children) words.push_back(child.name);
  for (const auto& f : c.flags) words.push_back("--" + f.long_name);
  if (&c != &root)
    for (const auto& f : root.flags)
      if (f.long_name == "server") words.push_back("--server");
  return words;
}

// The command paths below the root, as the scripts match them.
std::vector<std::string> Paths(const DocCommand& root) {
  std::vector<std::string> out;
  for (const auto* c : All(root))
    if (c != &root) out.push_back(c->path);
  return out;
}

// The paths in double quotes, joined for a shell's case pattern.
std::string CasePattern(const DocCommand& root) {
  std::vector<std::string> quoted;
  for (const auto& p : Paths(root)) quoted.push_back("\"" + p + "\"");
  return Join(quoted, "|");
}

std::string Bash(const DocCommand& root) {
  std::string out =
      "# bash completion for tavrin, written from its command tree\n"
      "_tavrin() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=\"tavrin\" word i words=\"\"\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=\"${COMP_WORDS[i]}\"\n"
      "    [[ \"$word\" == -* ]] && continue\n"
      "    case \"$cmdpath $word\" in\n";
  out += "      " + CasePattern(root) + ") cmdpath=\"$cmdpath $word\" ;;\n";
  out += "    esac\n  done\n  case \"$cmdpath\" in\n";
  for (const auto* c : All(root))
    out += fmt::format("    \"{}\") words=\"{}\" ;;\n", c->path, Join(Candidates(root, *c), " "));
  out += "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F _tavrin tavrin\n";
  return out;
}

std::string Zsh(const DocCommand& root) {
  std::string out =
      "#compdef tavrin\n"
      "# zsh completion for tavrin, written from its command tree\n"
      "_tavrin() {\n"
      "  local cmdpath=tavrin word i\n"
      "  local -a candidates\n"
      "  for ((i = 2; i < CURRENT; i++)); do\n"
      "    word=${words[i]}\n"
      "    [[ $word == -* ]] && continue\n"
      "    case \"$cmdpath $word\" in\n";
  out += "      (" + CasePattern(root) + ") cmdpath=\"$cmdpath $word\" ;;\n";
  out += "    esac\n  done\n  case $cmdpath in\n";
  for (const auto* c : All(root))
    out += fmt::format("    (\"{}\") candidates=({}) ;;\n", c->path, Join(Candidates(root, *c), " "));
  out += "  esac\n  compadd -- $candidates\n}\n_tavrin \"$@\"\n";
  return out;
}

// A description for fish, in single quotes.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Fish(const DocCommand& root) {
  std::string out =
      "# fish completion for tavrin, written from its command tree\n"
      "function __fish_tavrin_path\n"
      "    set -l cmdpath tavrin\n"
      "    for word in (commandline -opc)[2..-1]\n"
      "        string match -q -- '-*' $word; and continue\n"
      "        switch \"$cmdpath $word\"\n"
      "            case";
  for (const auto& p : Paths(root)) out += " " + FishQuote(p);
  out +=
      "\n"
      "                set cmdpath \"$cmdpath $word\"\n"
      "        end\n"
      "    end\n"
      "    echo $cmdpath\n"
      "end\n"
      "complete -c tavrin -f\n";
  for (const auto* c : All(root)) {
    const std::string when = FishQuote("test (__fish_tavrin_path) = " + std::string("\"") + c->path + "\"");
    for (const auto& child : c->children)
      out += fmt::format("complete -c tavrin -n {} -a {} -d {}\n", when, child.name, FishQuote(child.short_help));
    std::vector<DocFlag> flags = c->flags;
    if (c != &root)
      for (const auto& f : root.flags)
        if (f.long_name == "server") flags.push_back(f);
    for (const auto& f : flags) {
      std::string line = fmt::format("complete -c tavrin -n {}", when);
      if (!f.short_name.empty()) line += " -s " + f.short_name;
      line += " -l " + f.long_name;
      if (!f.type.empty()) line += " -r";
      out += line + " -d " + FishQuote(f.help) + "\n";
    }
  }
  return out;
}

}  // namespace

std::string ManPage(const DocCommand& root, std::string_view version, std::string_view date) {
  std::string out = fmt::format(".TH TAVRIN 1 \"{}\" \"tavrin {}\" \"User Commands\"\n", Roff(date), Roff(version));
  out += ".SH NAME\ntavrin \\- " + Roff(root.short_help) + "\n";
  out += ".SH SYNOPSIS\n.B tavrin\n.I command\n[\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n.nf\n" + Roff(root.long_help) + "\n.fi\n";
  out += ".SH COMMANDS\n";
  for (const auto* c : All(root)) {
    if (c == &root || !c->runnable) continue;
    const std::string parent = c->path.substr(0, c->path.rfind(' '));
    out += ".SS \"" + Roff(parent + " " + c->use) + "\"\n";
    const std::string& help = c->long_help.empty() ? c->short_help : c->long_help;
    out += ".nf\n" + Roff(help) + "\n.fi\n";
    for (const auto& f : c->flags) {
      if (f.long_name == "help") continue;
      out += ".TP\n.B " + Roff(FlagHead(f)) + "\n" + Roff(f.help);
      if (!f.default_text.empty()) out += " (default " + Roff(f.default_text) + ")";
      out += "\n";
    }
  }
  out += ".SH GLOBAL FLAGS\n";
  for (const auto& f : root.flags) {
    out += ".TP\n.B " + Roff(FlagHead(f)) + "\n" + Roff(f.help);
    if (!f.default_text.empty()) out += " (default " + Roff(f.default_text) + ")";
    out += "\n";
  }
  out += fmt::format(
      ".SH EXIT STATUS\n"
      ".TP\n.B 0\nSuccess; a followed migration completed.\n"
      ".TP\n.B {}\nFailure: the migration failed, a table differs, or the command was wrong.\n"
      ".TP\n.B {}\nThe migration was cancelled.\n"
      ".TP\n.B {}\nThe service could not be reached, went away while a run was followed, or restarted and so "
      "interrupted the run.\n"
      ".TP\n.B {}\nDetached with Ctrl+C; the migration goes on in the service.\n",
      kExitFailure, kExitCancelled, kExitUnavailable, kExitDetached);
  out +=
      ".SH FILES\n"
      ".TP\n.I ~/.tavrin/state.db\nThe service's state: projects, migrations, progress and statistics.\n"
      ".TP\n.I ~/.tavrin/token\nThe service's access token, read by the client commands.\n"
      ".TP\n.I ~/.tavrin/current_project\nThe active project, set by \\fBtavrin project use\\fR.\n";
  return out;
}

Result<std::string> Completion(const DocCommand& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  return Fail(ErrorKind::kInvalid, "no completion for shell {}: bash, zsh or fish", Quote(shell));
}

}  // namespace tavrin::cmd
