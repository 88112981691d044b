// Holds of a run at chosen pages of its tables, for tests that must act while a
// run is under way (pause or cancel it, kill the service, take its target
// away) at a point they choose, however fast the machine copies.
//
// Inert unless a run is given a folder of holds (Engine::HoldPagesAt), which
// only tests do: in process, or through `tavrin server --test-page-holds DIR`,
// an option the command's help does not list and no user document names.
//
// The folder holds plain files named after a table (each character other than
// a letter, a digit, "_", "-" or "." written as %XX):
//   <table>.hold  written by the test. "N" holds the run before it starts its
//                 Nth page of the table (counted from 1 over all of the
//                 table's segments in this run), once the pages before it are
//                 committed on the target; "N open" holds it there without
//                 committing them. A page at or past N holds as long as the
//                 file is there, so a hold written late takes effect at once.
//   <table>.held  written by the run when it holds, holding the page number;
//                 removed when the hold ends.
// A hold ends when the test removes <table>.hold, or when the run is cancelled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace tavrin::engine {

class PageHolds {
 public:
  explicit PageHolds(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Called before each page of `table` (from any of the run's tasks): counts
  // the page and, when the folder asks for a hold there, calls `commit`
  // (unless the hold is open) and waits until the hold ends. Fails with the
  // commit's error, or the context's once the run is cancelled.
  Result<> BeforePage(const Context& ctx, const std::string& table, const std::function<Result<>()>& commit);

  // The file name that stands for `table` in the folder, without its suffix.
  static std::string FileName(const std::string& table);

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, int64_t> pages_;  // guarded by mu_: pages started, by table
};

}  // namespace tavrin::engine
