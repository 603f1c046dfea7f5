#pragma once
// account_overview: the account monitor's overview of one account root for the
// chosen mode: the requested one, else the running worker's, else live when
// its credentials are configured or demo's are not, otherwise demo. A mode
// other than live or demo is a ValidationError "账户查询环境无效". In the admin
// console asking also keeps the monitor reading that account and mode.
// Without a monitor the answer says `configured` and carries no sections.

#include <filesystem>
#include <string>

#include "core/json.h"

namespace harbrook::console {

class App;

std::string overview_mode(const std::filesystem::path& root, const Json& telemetry, bool running,
                          const std::string& requested);

Json account_overview(App& app, const std::filesystem::path& root, const Json& telemetry, bool running,
                      const std::string& requested = "");

}  // namespace harbrook::console
