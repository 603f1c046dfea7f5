#pragma once
// Route groups of the console foundation. Each installs its routes on the app's
// router; later route groups follow the same form.

namespace harbrook::console {

class App;

// GET / (the page) and GET /static/<path:filename>.
void install_page_routes(App& app);
// POST /api/login, GET /api/session, POST /api/logout, POST /api/password.
void install_auth_routes(App& app);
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

}  // namespace harbrook::console
