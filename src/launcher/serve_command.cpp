#include "launcher/serve_command.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

#include "core/documents.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/version.h"
#include "console/http/http_server.h"
#include "launcher/browser.h"
#include "launcher/data_directory.h"

namespace harbrook::launcher {
namespace {

namespace fs = std::filesystem;
using console::ConsoleKind;

constexpr long long kOperatorPort = 5001;
constexpr long long kDefaultPort = 9002;
constexpr const char* kDefaultHost = "127.0.0.1";

// ---- Seams to the console and the analysis synchroniser --------------------
// The console is built by console::create_app and served by console::HttpServer.

std::shared_ptr<console::App> create_console(const fs::path& data_dir, ConsoleKind kind) {
  return console::create_app(data_dir, kind);
}

// The admin console keeps the range-analysis parameters of the configurations
// current: its synchroniser (built with the console) runs from here on.
void start_analysis_synchronizer(console::App& app) { console::start_background_tasks(app); }

// ----------------------------------------------------------------------------

// A program that starts the console and must know when this very process is
// listening (the demo) names a file in HARBROOK_READY_FILE: once the port is
// bound, the file holds this process's id. Another console answering on the
// same port never writes it.
void announce_listening(int port) {
  const char* path = std::getenv(kReadyFileVariable);
  if (!path || !*path) return;
  const fs::path ready(path);
  ::unsetenv(kReadyFileVariable);  // the workers have nothing to announce
  atomic_write_text(ready, std::to_string(::getpid()) + " " + std::to_string(port) + "\n", Sync::kNo);
}

void check_port(long long port) {
  if (port < 1 || port > 65535) throw UsageError("Port must be between 1 and 65535.");
}

// WEB_PORT as a whole number; a hand-edited .env may surround it with blanks.
long long parse_env_port(const std::string& text) {
  const std::string core = trim(text);
  size_t digits_from = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
  bool whole = digits_from < core.size();
  for (size_t i = digits_from; i < core.size(); ++i) whole = whole && core[i] >= '0' && core[i] <= '9';
  if (!whole) throw ValidationError("WEB_PORT must be a whole number, not '" + text + "'.");
  long long value = 0;
  for (size_t i = digits_from; i < core.size(); ++i) {
    // Saturate: anything this large is out of range anyway.
    value = std::min(value * 10 + (core[i] - '0'), 1000000000LL);
  }
  return core[0] == '-' ? -value : value;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

ListenAddress resolve_listen_address(const CommandLine& cli, ConsoleKind kind, const EnvLookup& env) {
  ListenAddress address;
  if (cli.host && !cli.host->empty()) {
    address.host = *cli.host;
  } else if (auto host = env("WEB_HOST"); host && !host->empty()) {
    address.host = *host;
  } else {
    address.host = kDefaultHost;
  }
  if (cli.port) {
    address.port = *cli.port;
  } else if (kind == ConsoleKind::kOperator) {
    address.port = kOperatorPort;
  } else if (auto port = env("WEB_PORT")) {
    address.port = parse_env_port(*port);
  } else {
    address.port = kDefaultPort;
  }
  check_port(address.port);
  return address;
}

std::string banner(const ListenAddress& address, const fs::path& data_dir) {
  // Built by appending: chains of operator+ on temporaries trip a false
  // -Warray-bounds in GCC 12.
  std::string text = "Harbrook ";
  text += kReleaseId;
  text += ": http://";
  text += address.host;
  text += ':';
  text += std::to_string(address.port);
  text += "/ (engine is not auto-started)\nData directory: ";
  text += data_dir.string();
  text += '\n';
  return text;
}

int run_console(const CommandLine& cli, const fs::path& data_dir, const fs::path& executable) {
  std::error_code ec;
  if (!fs::exists(control_database_path(data_dir), ec) || !fs::is_regular_file(data_dir / "orvo.json", ec)) {
    throw ConflictError("Run " + executable.filename().string() + " setup first (or specify --data-dir).");
  }
  const ConsoleKind kind = cli.command == Command::kOperations ? ConsoleKind::kOperator : ConsoleKind::kAdmin;
  // An explicit port is known now; refusing it before the console is built
  // keeps a mistyped command line free of side effects.
  if (cli.port) check_port(*cli.port);

  std::shared_ptr<console::App> app = create_console(data_dir, kind);

  // Only now: building the console may have brought WEB_HOST/WEB_PORT in from .env.
  const ListenAddress address = resolve_listen_address(cli, kind);
  // Bound before the banner: a port that another program (or another console)
  // holds ends the start here, with nothing announced.
  console::HttpServer server(*app);
  if (server.bind(address.host, static_cast<int>(address.port)) < 0) {
    throw ConflictError(console::listen_failure_message(address.host, static_cast<int>(address.port), server.bind_error()));
  }
  // The background threads start only once the console holds its port. Their
  // callbacks briefly share ownership of the console, so a console given up
  // while they ran could be torn down on one of their own threads.
  if (kind == ConsoleKind::kAdmin) start_analysis_synchronizer(*app);
  std::cout << banner(address, data_dir) << std::flush;
  announce_listening(static_cast<int>(address.port));

  if (kCanOpenBrowser && cli.command == Command::kNone && !cli.no_browser) {
    open_browser_later(browser_url(address.host, address.port));
  }
  server.run();
  return 0;
}

}  // namespace harbrook::launcher
