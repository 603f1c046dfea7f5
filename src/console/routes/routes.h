#pragma once
// Route groups of the console foundation. Each installs its routes on the app's
// router; later route groups follow the same form.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "monitor/monitor.h"

namespace harbrook::console {

class App;
struct RequestContext;

using AccountRootFunction = std::function<std::filesystem::path(const RequestContext&)>;
using AccountRootsFunction = std::function<std::vector<std::filesystem::path>()>;

// GET / (the page) and GET /static/<path:filename>.
void install_page_routes(App& app);
// POST /api/login, GET /api/session, POST /api/logout, POST /api/password and
// the second factor: GET /api/two-factor, POST /api/two-factor/setup,
// /api/two-factor/confirm and /api/two-factor/disable.
void install_auth_routes(App& app);
// GET /api/details, GET /api/details/export. Creates the account monitor (a
// passive SnapshotReader when `passive`) and registers it as
// app.account_monitor; app.resume_monitor then schedules every mode listed in
// the watch files of the roots that `account_roots` names.
void install_monitor_routes(App& app, AccountRootFunction account_root, AccountRootsFunction account_roots,
                            bool passive = false, const monitor::MonitorOptions& options = {});
// Contracts and the loop delay: POST /api/symbols, PUT and DELETE
// /api/symbols/<symbol>, POST /api/symbols/<symbol>/toggle, POST /api/pause-all,
// PUT /api/settings.
void install_config_routes(App& app);
// GET /api/credentials, PUT /api/credentials/<mode>.
void install_credential_routes(App& app);
// GET /api/instruments/catalog, GET /api/instruments, GET /api/ai-analysis and
// the editor's ladder preview GET /api/plan-preview.
void install_lookup_routes(App& app);
// GET /api/dashboard and GET /api/logs.
void install_status_routes(App& app);
// POST /api/engine/start, POST /api/engine/stop, POST /api/symbols/<symbol>/unlock.
void install_engine_routes(App& app);
// Seeds the initial strategy templates and serves GET and POST
// /api/strategy-templates, PUT and DELETE /api/strategy-templates/<template_id>.
void install_template_routes(App& app);
// GET /api/symbols/export, POST /api/symbols/import/preview and
// POST /api/symbols/import/commit.
void install_transfer_routes(App& app);
// GET and POST /api/accounts, PUT and DELETE /api/accounts/<account_id>,
// PUT /api/accounts/<account_id>/primary.
void install_account_routes(App& app);
// The operator console's GET /api/ops/accounts and GET /api/ops/status.
void install_operator_routes(App& app);
// Admin console only: GET /api/alerts, POST /api/alerts/channels, PUT and
// DELETE /api/alerts/channels/<id>, POST /api/alerts/channels/<id>/test, PUT
// /api/alerts/settings.
void install_alert_routes(App& app);
// Admin console only: builds app.alerts (channels, delivery, the watcher over
// every trading account); start_background_tasks starts it.
void install_alert_service(const std::shared_ptr<App>& app);
// Admin console only: backtests and sweeps in the background (GET and POST
// /api/backtests, POST /api/backtests/sweeps, GET /api/backtests/<job_id>, POST
// /api/backtests/<job_id>/cancel, GET /api/backtests/<job_id>/orders.csv).
void install_backtest_routes(App& app);
// Before a start: POST /api/engine/preflight, POST /api/engine/prepare-external.
void install_preflight_routes(App& app);

}  // namespace harbrook::console
