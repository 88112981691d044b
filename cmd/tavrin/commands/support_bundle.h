// `tavrin support-bundle`: downloads a project's diagnostic archive from the
// service and saves it, without looking inside it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tavrin/commands/client.h"
#include "core/error.h"

namespace tavrin::cmd {

// `name` empty: the active project. `output` empty: the name the service
// suggests, else a default name in the working directory.
Result<> RunSupportBundleCommand(const ApiClient& api, std::string_view name, const std::string& output);

Result<> RunSupportBundle(const ApiClient& api, const std::string& name, const std::string& id,
                          const std::string& output);

}  // namespace tavrin::cmd
