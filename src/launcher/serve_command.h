#pragma once
// Serving a console: `serve` / no command (admin) and `operations` (operator).
//
// run_console refuses an uninitialised directory, creates the console (which
// loads the directory's .env into the environment without overriding), starts
// the admin console's analysis synchroniser, resolves the listening address,
// prints the banner and serves until the process ends.
//
// Failures raise: UsageError for a port outside 1-65535 (status 2),
// ConflictError/ValidationError/std::runtime_error otherwise (status 1).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "console/app.h"
#include "launcher/command_line.h"

namespace harbrook::launcher {

// Names the file a console writes its process id into once it listens.
inline constexpr const char* kReadyFileVariable = "HARBROOK_READY_FILE";

struct ListenAddress {
  std::string host;
  long long port = 0;
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// --host, else WEB_HOST, else 127.0.0.1. --port, else 5001 for the operator
// console, else WEB_PORT as a whole number, else 9002. Raises UsageError for a
// port outside 1-65535 and ValidationError for a WEB_PORT that is not a whole
// number.
ListenAddress resolve_listen_address(const CommandLine& cli, console::ConsoleKind kind,
                                     const EnvLookup& env = process_env);

// The two banner lines, each ending with a line feed.
std::string banner(const ListenAddress& address, const std::filesystem::path& data_dir);

int run_console(const CommandLine& cli, const std::filesystem::path& data_dir,
                const std::filesystem::path& executable);

}  // namespace harbrook::launcher
