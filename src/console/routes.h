#pragma once
// Route groups of the console foundation. Each installs its routes on the app's
// router; later route groups follow the same form.

namespace harbrook::console {

class App;

// GET / (the page) and GET /static/<path:filename>.
void install_page_routes(App& app);
// POST /api/login, GET /api/session, POST /api/logout, POST /api/password.
void install_auth_routes(App& app);

}  // namespace harbrook::console
