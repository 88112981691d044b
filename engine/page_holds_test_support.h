// The test's side of a folder of page holds (see page_holds.h): hold a table's
// run at a page, wait until the run holds there, release it. Header-only, so
// that the tests of the binary use it without linking the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tavrin::engine::test {

class PageHoldFolder {
 public:
  explicit PageHoldFolder(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  const std::filesystem::path& path() const { return dir_; }

  // Runs hold before the `page`th page of `table` (a name of letters, digits,
  // "_", "-" and "." only), with what came before committed unless `open`.
  // Written whole at once, so a run never reads half of it.
  void Hold(const std::string& table, int64_t page, bool open = false) const {
    const auto part = dir_ / (table + ".hold.part");
    std::ofstream(part) << page << (open ? " open" : "") << "\n";
    std::filesystem::rename(part, file(table, ".hold"));
  }

  // Whether a run holds at `table` now.
  bool Held(const std::string& table) const { return std::filesystem::exists(file(table, ".held")); }

  // Waits until a run holds at `table`; false when none did within `deadline`.
  bool WaitHeld(const std::string& table, std::chrono::seconds deadline = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!Held(table)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // spaces out the looks only
    }
    return true;
  }

  // Ends the hold of `table`: the run goes on, and holds there no more.
  void Release(const std::string& table) const {
    std::error_code ec;
    std::filesystem::remove(file(table, ".hold"), ec);
  }
  // Removes the marker of a run killed while it held, which no run removes.
  void ForgetKilledHold(const std::string& table) const {
    std::error_code ec;
    std::filesystem::remove(file(table, ".held"), ec);
  }

 private:
  std::filesystem::path file(const std::string& table, const char* suffix) const { return dir_ / (table + suffix); }
  std::filesystem::path dir_;
};

}  // namespace tavrin::engine::test
