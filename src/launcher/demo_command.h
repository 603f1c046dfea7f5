#pragma once
// `Harbrook demo`: the admin console on a throw-away data directory, trading
// only with the loopback exchange simulator whose market walks by itself.
//
// run_demo claims and sets up the demo directory (demo_setup.h; --data-dir, else
// a fresh directory under the system's temporary directory that is removed
// when the demo ends), starts `okx-simulator --walk <seed>` (--simulator, else
// okx-simulator next to this executable or in tools/ beside it), registers the
// demo credentials with it, and serves the admin console on 127.0.0.1 (--port,
// else 9002) as a child `serve` with HARBROOK_OKX_BASE_URL and
// HARBROOK_ANALYSIS_URL set to the simulator's loopback address and none of the
// caller's exchange credentials or data-directory settings. It prints the
// address, the administrator and the password once, and runs until SIGINT,
// SIGTERM or SIGHUP, or until the console or the simulator ends by itself.
// Then it interrupts the trading workers the console started (as a terminal's
// Ctrl-C would), stops the console and the simulator and waits for every one
// of them: nothing it started outlives it.
//
// Returns 0 after a requested stop, 1 when something failed (said on standard
// error). A refused directory raises ConflictError; a port outside 1-65535
// raises UsageError.

#include <filesystem>

#include "launcher/command_line.h"

namespace harbrook::launcher {

int run_demo(const CommandLine& cli, const std::filesystem::path& executable);

// --simulator, else okx-simulator in the executable's directory, else in
// tools/ there (the build tree). Raises ConflictError naming where it looked.
std::filesystem::path find_simulator(const std::optional<std::string>& option,
                                     const std::filesystem::path& executable);

}  // namespace harbrook::launcher
