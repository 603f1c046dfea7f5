#include "launcher/worker_command.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "core/json.h"
#include "launcher/command_line.h"
#include "worker/worker_main.h"

namespace harbrook::launcher {
namespace {

// Seam to the trading worker. Its status is 0 after every ending it reports
// through its telemetry (stopped or failed), and a failure status only when it
// could not start at all (another worker holds the account's lock).
int run_worker(const std::vector<std::string>& args) { return worker::worker_main(args); }

}  // namespace

int run_worker_mode(const std::filesystem::path& executable, const std::string& mode,
                    std::optional<double> loop_pause) {
  const char* root = std::getenv("ORVO_ACCOUNT_ROOT");
  if (!root || !*root) throw UsageError("Worker must be started from the authenticated dashboard.");
  std::vector<std::string> args{executable.string(), "--mode", mode};
  if (loop_pause) args.insert(args.end(), {"--loop-pause", number_text(*loop_pause)});
  return run_worker(args);
}

}  // namespace harbrook::launcher
