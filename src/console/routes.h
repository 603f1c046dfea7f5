#pragma once
// Route groups of the console foundation. Each installs its routes on the app's
// router; later route groups follow the same form.

#include <filesystem>
#include <functional>
#include <vector>

#include "monitor/monitor.h"

namespace harbrook::console {

class App;
struct RequestContext;

using AccountRootFunction = std::function<std::filesystem::path(const RequestContext&)>;
using AccountRootsFunction = std::function<std::vector<std::filesystem::path>()>;

// GET / (the page) and GET /static/<path:filename>.
void install_page_routes(App& app);
// POST /api/login, GET /api/session, POST /api/logout, POST /api/password.
void install_auth_routes(App& app);
// GET /api/details, GET /api/details/export. Creates the account monitor (a
// passive SnapshotReader when `passive`) and registers it as
// app.account_monitor; app.resume_monitor then schedules every mode listed in
// the watch files of the roots that `account_roots` names.
void install_monitor_routes(App& app, AccountRootFunction account_root, AccountRootsFunction account_roots,
                            bool passive = false, const monitor::MonitorOptions& options = {});

}  // namespace harbrook::console
