// The manual page and the shell completions, written from the command tree so
// that they always name the commands and flags the binary has. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::cmd {

struct DocFlag {
  std::string short_name;  // without "-", may be empty
  std::string long_name;   // without "--"
  std::string type;        // "" for switches
  std::string default_text;
  std::string help;
};

struct DocCommand {
  std::string name;  // "create"; "tavrin" for the root
  std::string path;  // "tavrin project create"
  std::string use;   // "create", "use <name>"
  std::string short_help, long_help;
  bool runnable = false;  // false for groups that only print their help
  std::vector<DocFlag> flags;
  std::vector<DocCommand> children;
};

// The tree as a man(7) page: name, synopsis, description, every command with
// its flags, the exit statuses and the files.
std::string ManPage(const DocCommand& root, std::string_view version, std::string_view date);

// A completion script for "bash", "zsh" or "fish": command names at each level
// and the flags of the command being typed.
Result<std::string> Completion(const DocCommand& root, std::string_view shell);

}  // namespace tavrin::cmd
