#include "console/account_overview.h"

#include <nlohmann/json.hpp>

#include "console/console_app.h"
#include "core/errors.h"
#include "exchange/credential_store.h"
#include "monitor/monitor.h"

namespace harbrook::console {

std::string overview_mode(const std::filesystem::path& root, const Json& telemetry, bool running,
                          const std::string& requested) {
  if (!requested.empty()) {
    if (requested != "live" && requested != "demo") throw ValidationError("账户查询环境无效");
    return requested;
  }
  if (running) {
    const Json mode = telemetry.value("mode", Json());
    if (mode == "live" || mode == "demo") return mode.get<std::string>();
  }
  const bool live = get_credentials(root, "live").complete();
  const bool demo = get_credentials(root, "demo").complete();
  return live || !demo ? "live" : "demo";
}

Json account_overview(App& app, const std::filesystem::path& root, const Json& telemetry, bool running,
                      const std::string& requested) {
  const std::string mode = overview_mode(root, telemetry, running, requested);
  if (app.account_monitor) return app.account_monitor->overview(root, mode);
  Json overview = Json::object();
  overview["mode"] = mode;
  overview["configured"] = get_credentials(root, mode).complete();
  overview["sections"] = Json::object();
  overview["refreshing"] = false;
  overview["server_time"] = app.now();
  return overview;
}

}  // namespace harbrook::console
