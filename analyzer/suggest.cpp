#include <fmt/format.h>

#include "analyzer/analyzer.h"
#include "core/strings.h"

namespace tavrin::analyzer {

std::vector<std::string> Generate(const std::vector<Issue>& issues) {
  std::vector<std::string> out;
  out.reserve(issues.size());
  for (const auto& i : issues) {
    if (i.Type == "missing_table") {
      out.push_back("Table will be created on target.");
    } else if (i.Type == "missing_column") {
      out.push_back(fmt::format(
          "Column {} ({}) is missing on target; it will be skipped. Add it to the target schema manually if required.",
          Quote(i.Column), i.SourceType));
    } else if (i.Type == "type_mismatch") {
      out.push_back(fmt::format("Column {}: type {} may lose precision or behave differently when stored as {} on the target.",
                                Quote(i.Column), Quote(i.SourceType), Quote(i.TargetType)));
    } else {
      out.push_back("");
    }
  }
  return out;
}

}  // namespace tavrin::analyzer
