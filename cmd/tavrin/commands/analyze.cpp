#include "cmd/tavrin/commands/analyze.h"

namespace tavrin::cmd {

// Analysis and schema plans need the service's analysis endpoints, which this
// build does not serve yet; the commands say so instead of sending requests.
Result<> RunProjectAnalyze(const ApiClient&, std::string_view, const AnalyzeOptions&) {
  return Fail(ErrorKind::kUnavailable, "project analyze is not available yet in this build");
}

Result<> RunProjectSchema(const ApiClient&, std::string_view, const SchemaOptions&) {
  return Fail(ErrorKind::kUnavailable, "project schema is not available yet in this build");
}

}  // namespace tavrin::cmd
