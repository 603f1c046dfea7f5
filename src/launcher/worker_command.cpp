#include "launcher/worker_command.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "launcher/command_line.h"

namespace harbrook::launcher {
namespace {

// Seam to the trading worker. Until the worker subsystem provides
// worker::worker_main this build cannot trade, and says so instead of
// pretending to have run. Wiring: `worker::worker_main(args); return 0;`.
int run_worker(const std::vector<std::string>& args) {
  (void)args;
  std::cerr << "Harbrook: worker mode is not available in this build" << std::endl;
  return 1;
}

}  // namespace

int run_worker_mode(const std::filesystem::path& executable, const std::string& mode) {
  const char* root = std::getenv("ORVO_ACCOUNT_ROOT");
  if (!root || !*root) throw UsageError("Worker must be started from the authenticated dashboard.");
  return run_worker({executable.string(), "--mode", mode});
}

}  // namespace harbrook::launcher
