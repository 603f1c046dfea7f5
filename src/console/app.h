#pragma once
// The web console: create_app builds the admin or operator console over a data
// directory (control store, routes, request guard); serve listens with 8 request
// threads until the process ends. The application's request handling is also
// reachable without a socket (see in_process_client.h) for the self-test.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "monitor/monitor.h"

namespace harbrook::console {

enum class ConsoleKind { kAdmin, kOperator };

class App;

struct AppOptions {
  // Folder of the pages and scripts; empty means `static` beside the executable.
  std::filesystem::path static_dir;
  // Seconds since the epoch; empty means the system clock. Tests drive time here.
  std::function<double()> clock;
  // The account monitor's clock, pauses and clients; empty members take the
  // real ones.
  monitor::MonitorOptions monitor = {};
};

// Loads the data directory's .env (without overriding the environment), prepares
// the control store and installs the guard and routes. Throws std::runtime_error
// "Run Harbrook setup before starting the console." when there is no user.
std::shared_ptr<App> create_app(const std::filesystem::path& data_dir, ConsoleKind kind,
                                const AppOptions& options = {});

// Starts what runs beside the request threads for the life of the process: the
// admin console's analysis synchroniser and the collection of every account and
// mode the account monitor watches. The threads never keep the process alive.
void start_background_tasks(App& app);

// Blocks serving requests. Returns false when the address cannot be bound.
bool serve(App& app, const std::string& host, int port);

}  // namespace harbrook::console
