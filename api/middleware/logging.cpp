#include "api/middleware/logging.h"

#include <chrono>
#include <memory>

namespace tavrin::api {

namespace {

using Clock = std::chrono::steady_clock;

// One request's record, written once: at once for a plain answer, or when the
// last copy of a stream function (which holds it) is destroyed.
struct PendingRecord {
  PendingRecord(Logger l, std::string m, std::string p)
      : log(std::move(l)), method(std::move(m)), path(std::move(p)), start(Clock::now()) {}
  Logger log;
  std::string method;
  std::string path;
  Clock::time_point start;
  int status = 200;

  ~PendingRecord() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    log.Info("http.request", {{"method", method},
                              {"path", path},
                              {"status", static_cast<int64_t>(status)},
                              {"duration_ms", static_cast<int64_t>(ms)}});
  }
};

}  // namespace

Handler Logging(Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](Request& req, Response& res) {
    auto record = std::make_shared<PendingRecord>(log, req.method, req.path);
    next(req, res);
    record->status = res.status;
    if (res.stream) {
      res.stream = [inner = std::move(res.stream), record](const StreamWriter& w) {
        StreamResult r = inner(w);
        if (r == StreamResult::kPanicked) record->status = 500;
        return r;
      };
    }
    // Without a stream the record is the last owner here and logs now.
  };
}

}  // namespace tavrin::api
