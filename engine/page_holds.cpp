#include "engine/page_holds.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>

#include <fmt/format.h>

namespace tavrin::engine {

namespace {

// How often a held run looks whether its hold has ended.
constexpr auto kHoldPoll = std::chrono::milliseconds(10);

struct Hold {
  int64_t page = 0;
  bool open = false;
};

// The hold the folder asks for, if its file is there and reads as one.
std::optional<Hold> readHold(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Hold h;
  std::string word;
  if (!(in >> h.page)) return std::nullopt;
  h.open = (in >> word) && word == "open";
  return h;
}

bool present(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

}  // namespace

std::string PageHolds::FileName(const std::string& table) {
  std::string out;
  for (unsigned char c : table) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<> PageHolds::BeforePage(const Context& ctx, const std::string& table, const std::function<Result<>()>& commit) {
  int64_t page = 0;
  {
    std::lock_guard lock(mu_);
    page = ++pages_[table];
  }
  const std::string name = FileName(table);
  const auto hold_file = dir_ / (name + ".hold");
  const auto hold = readHold(hold_file);
  if (!hold || page < hold->page) return {};
  if (!hold->open && commit) {
    if (auto r = commit(); !r) return r;
  }
  const auto held_file = dir_ / (name + ".held");
  std::ofstream(held_file) << page << "\n";
  struct RemoveOnExit {
    const std::filesystem::path& file;
    ~RemoveOnExit() {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  } remove_held{held_file};
  while (present(hold_file)) {
    if (!ctx.SleepFor(kHoldPoll)) return Unexpected(ctx.Err());
  }
  return {};
}

}  // namespace tavrin::engine
